// ravlo-matter's link to the daemon against the built `ravlo bridge` and the built ravlo-sim on
// a pseudo-terminal: it learns the configured motors and the group, follows their states,
// queues commands that reach the line as their frames, is told why a command is refused, and
// finds the daemon again after a restart (the motors stop replying meanwhile).
// Usage: RAVLO=... RAVLO_SIM=... node --test daemon_link_test.mjs
// Every wait is bounded; the processes it starts are stopped by process id at the end.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DaemonLink } from '../../matter/lib/daemon.mjs';
import { processes, until } from '../support/processes.mjs';

const { RAVLO: ravlo, RAVLO_SIM: sim } = process.env;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-matter-link-'));
fs.mkdirSync(path.join(dir, 'ports'));
const env = { ...process.env, RAVLO_PORTS_DIR: path.join(dir, 'ports'), RAVLO_RUNTIME_DIR: path.join(dir, 'run') };
const { children, start, stop } = processes(env);

after(async () => {
  for (const child of [...children]) await stop(child);
  fs.rmSync(dir, { recursive: true, force: true });
});

const heard = (s, words) => s.out.split('\n').filter((line) => line.endsWith(words)).length;
const config = path.join(dir, 'hall.yaml');
fs.writeFileSync(config, 'bridge_id: hall\nport: COM5\ngroup: true\nmotors:\n' +
  '  - {name: living_room, id: 5, channel: 1, device_class: shade}\n' +
  '  - {name: terrace, id: 12, channels: [9, 10], invert: true}\n');
const socketPath = path.join(dir, 'run', 'hall.sock');

async function startDaemon() {
  const d = start(ravlo, ['bridge', '--config', config]);
  await until('the daemon\'s socket', () => fs.existsSync(socketPath));
  return d;
}

test('the motors, their states, commands to the line, a refusal and a restart', async () => {
  const s = start(sim, ['--motor', '5:1@40', '--motor', '12:9,10@70', '--travel', '3', '--name', 'COM5', '--plain']);
  await until('the simulator', () => s.out.includes('\n'));
  let daemon = await startDaemon();
  const link = new DaemonLink(socketPath);
  const seen = { motors: [], states: new Map(), lost: 0, connected: 0 };
  link.on('motors', (motors, group) => seen.motors.push({ motors, group }));
  link.on('state', (name, state) => seen.states.set(name, state));
  link.on('lost', () => { seen.lost++; });
  link.on('connected', () => { seen.connected++; });
  link.start();
  try {
    await until('the motors', () => seen.motors.length === 1);
    assert.deepEqual(seen.motors[0], {
      motors: [
        { name: 'living_room', id: 5, channels: [1], invert: false, device_class: 'shade' },
        { name: 'terrace', id: 12, channels: [9, 10], invert: true, device_class: null },
      ],
      group: true,
    });
    await until('both states', () => seen.states.get('living_room')?.replying && seen.states.get('terrace')?.replying);
    assert.equal(seen.states.get('living_room').position, 40);
    assert.equal(seen.states.get('terrace').position, 70);

    // Each command reaches the line as its frame, twice; the terrace's invert is the daemon's.
    const steps = [
      ['open', 'living_room', undefined, 'receiver 5, channels 1: Up'],
      ['position', 'living_room', 25, 'receiver 5, channels 1: go to 25 %'],
      ['stop', 'living_room', undefined, 'receiver 5, channels 1: Stop'],
      ['close', 'terrace', undefined, 'receiver 12, channels 9,10: Up'],
      ['close', 'group', undefined, 'group, channels none: Down'],
    ];
    for (const [action, motor, value, words] of steps) {
      const before = heard(s, words) + heard(s, `${words} (again)`);
      await link.command(action, motor, value);
      await until(words, () => heard(s, words) + heard(s, `${words} (again)`) >= before + 2, 5000);
    }
    await assert.rejects(link.command('position', 'living_room', 101), /a position is 0 to 100/);
    await assert.rejects(link.command('open', 'cellar'), /cellar/);

    // The daemon restarted: the link is lost, made again, and the motors listed again.
    await stop(daemon);
    await until('the link lost', () => seen.lost === 1);
    await assert.rejects(link.command('open', 'living_room'), /no connection/);
    daemon = await startDaemon();
    await until('the link again', () => seen.connected === 2 && seen.motors.length === 2, 10000);
    await link.command('stop', 'living_room');
  } finally {
    link.stop();
  }
});

// The most one transmitter addresses: 99 receivers x 16 channels, all followed on one stream,
// though their names make a request far longer than one line may be.
test('1,584 motors followed without losing the link', async () => {
  const manyConfig = path.join(dir, 'many.yaml');
  const names = [];
  let yaml = 'bridge_id: many\nport: COM6\nmotors:\n';
  for (let id = 1; id <= 99; id++) {
    for (let channel = 1; channel <= 16; channel++) {
      names.push(`receiver_${id}_channel_${channel}`);
      yaml += `  - {name: receiver_${id}_channel_${channel}, id: ${id}, channel: ${channel}}\n`;
    }
  }
  fs.writeFileSync(manyConfig, yaml);
  const s = start(sim, ['--motor', '1:1@20', '--name', 'COM6', '--plain']);
  await until('the simulator', () => s.out.includes('\n'));
  start(ravlo, ['bridge', '--config', manyConfig]);
  const manySocket = path.join(dir, 'run', 'many.sock');
  await until('the daemon\'s socket', () => fs.existsSync(manySocket));
  const link = new DaemonLink(manySocket);
  const streamed = new Set();
  let lost = 0;
  let first = null;
  link.on('streaming', (motors) => motors.forEach((m) => streamed.add(m)));
  link.on('lost', () => { lost++; });
  link.on('state', (name, state) => { if (name === 'receiver_1_channel_1' && state.replying) first = state; });
  link.start();
  try {
    await until('every motor streamed', () => streamed.size === 1584 || lost > 0, 15000);
    assert.equal(lost, 0);
    assert.equal(streamed.size, 1584);
    assert.ok(streamed.has('99:16'));
    await until('the first motor\'s state', () => first, 10000);
    assert.equal(first.position, 20);
  } finally {
    link.stop();
  }
});
