// ravlo-matter against a real Matter controller: the built `ravlo bridge` on the built ravlo-sim
// (a pseudo-terminal), ravlo-matter as its client, and a matter.js CommissioningController in
// this process, all in a network namespace of the test's own (in_matter_namespace.sh: a veth
// pair, nothing leaves it). The controller commissions the bridge with its pairing code, reads
// the coverings and their names, and its commands become the right frames on the simulator's
// line, twice each, and nothing else; out-of-range lifts are refused and reach nothing; the
// simulator's motor moving shows at the subscribed controller; a silent receiver makes its
// covering unreachable and answering again reachable; a daemon restart and a ravlo-matter
// restart are followed without pairing again; a second controller that vanishes mid-session
// leaves the bridge serving the first.
// Run by ctest from the staged folder (npm-install.sh): node --test test/matter_test.mjs, with
// RAVLO, RAVLO_SIM and MATTER_INTERFACE set. Every wait is bounded; the processes it starts are
// stopped by process ID.
import { Logger } from '@matter/main';
import { WindowCovering } from '@matter/main/clusters/window-covering';
import { StatusCode, StatusResponseError, ValidationError } from '@matter/main/types';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { processes, sleep, until, withTimeout } from '../support/processes.mjs';
import { closeController, commission, coveringsOf, startController } from './controller.mjs';

const { RAVLO: ravlo, RAVLO_SIM: sim, MATTER_INTERFACE: iface } = process.env;
const matterProgram = new URL('../bin/ravlo-matter.mjs', import.meta.url).pathname;
Logger.level = process.env.RAVLO_TEST_MATTER_LOG ?? 'error';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-matter-test-'));
fs.mkdirSync(path.join(dir, 'ports'));
const env = { ...process.env, RAVLO_PORTS_DIR: path.join(dir, 'ports'), RAVLO_RUNTIME_DIR: path.join(dir, 'run') };
const { children, start, stop } = processes(env);
const config = path.join(dir, 'hall.yaml');
fs.writeFileSync(config, 'bridge_id: hall\nport: COM5\ngroup: true\nmotors:\n' +
  '  - {name: living_room, id: 5, channel: 1}\n' +
  '  - {name: terrace, id: 12, channels: [9, 10], invert: true, device_class: awning}\n');
const stateDir = path.join(dir, 'matter-state');
const figures = {};

// The simulator's log lines that end with the words (a frame's second copy ends "(again)").
const heard = (s, words) => s.out.split('\n').filter((line) => line.endsWith(words)).length;
// Every frame heard but the status queries, in order.
const commandsHeard = (s) => s.out.split('\n').filter((l) => /(receiver \d+|group), channels/.test(l) && !l.includes('status query'));

async function startDaemon() {
  const d = start(ravlo, ['bridge', '--config', config]);
  await until('the daemon\'s socket', () => fs.existsSync(path.join(dir, 'run', 'hall.sock')), 10000);
  return d;
}

async function startMatter() {
  const m = start(process.execPath, [matterProgram, '--bridge', 'hall', '--state', stateDir, '--interface', iface]);
  const ready = await until('ravlo-matter ready', () => {
    const line = m.out.split('\n').find((l) => l.startsWith('{'));
    return line && JSON.parse(line);
  }, 20000);
  return { m, ready };
}

describe('ravlo-matter with a Matter controller', { timeout: 240000 }, () => {
  let s, daemon, matter, controller, node;
  let coverings = new Map();  // name -> { number, wc, info }

  function nextReport(name, attribute, pred, ms = 10000) {
    const { number } = coverings.get(name);
    let handler;
    const report = new Promise((resolve) => {
      handler = ({ path: p, value }) => {
        if (p.endpointId === number && p.attributeName === attribute && pred(value)) resolve({ at: performance.now(), value });
      };
      node.events.attributeChanged.on(handler);
    });
    return withTimeout(report, ms, `${name}'s ${attribute}`).finally(() => node.events.attributeChanged.off(handler));
  }

  before(async () => {
    s = start(sim, ['--motor', '5:1@40', '--motor', '12:9,10@70', '--travel', '3', '--name', 'COM5', '--plain']);
    await until('the simulator', () => s.out.includes('\n'), 10000);
    daemon = await startDaemon();
    matter = await startMatter();
    controller = await startController(path.join(dir, 'controller'), 'test');
  });

  after(async () => {
    await closeController(controller);
    for (const child of [...children]) await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
    console.log(`FIGURES ${JSON.stringify(figures)}`);
  });

  test('the pairing code: --pairing-code prints the one the bridge shows until it is paired', async () => {
    assert.equal(matter.ready.commissioned, false);
    const logged = /not paired yet: manual pairing code (\d{11}), QR payload (MT:\S+)/.exec(matter.m.err);
    assert.ok(logged, matter.m.err);
    const printed = start(process.execPath, [matterProgram, '--pairing-code', '--state', stateDir]);
    assert.equal(await printed.exited, 0);
    assert.equal(printed.out, `manual pairing code: ${logged[1]}\nQR payload: ${logged[2]}\n`);
  });

  test('commissioned with the manual code: the coverings, their names and positions', async () => {
    const code = /manual pairing code (\d{11})/.exec(matter.m.err)[1];
    const t = performance.now();
    node = await withTimeout(commission(controller, code), 90000, 'commissioning and the first report');
    figures.commissionedAndSubscribedMs = Math.round(performance.now() - t);
    coverings = await coveringsOf(node);
    assert.deepEqual([...coverings.keys()].sort(), ['group', 'living_room', 'terrace']);
    const features = await coverings.get('living_room').wc.getFeatureMapAttribute();
    assert.deepEqual([features.lift, features.positionAwareLift, features.tilt], [true, true, false]);
    assert.equal((await coverings.get('group').wc.getFeatureMapAttribute()).positionAwareLift, false);
    await until('living room at 40 %', async () => (await coverings.get('living_room').wc.getCurrentPositionLiftPercent100thsAttribute(true)) === 4000);
    assert.equal(await coverings.get('living_room').info.getReachableAttribute(true), true);
    // The terrace is inverted: the daemon reports it in the user's sense, 100 - 70.
    assert.equal(await coverings.get('terrace').wc.getCurrentPositionLiftPercent100thsAttribute(true), 3000);
    assert.equal(await coverings.get('group').info.getReachableAttribute(true), true);
  });

  test('each command becomes its frame on the line, twice, and nothing else moves', async () => {
    const steps = [
      ['living_room', (wc) => wc.goToLiftPercentage({ liftPercent100thsValue: 2500 }), 'receiver 5, channels 1: go to 25 %'],
      ['living_room', (wc) => wc.upOrOpen(), 'receiver 5, channels 1: Up'],
      ['living_room', (wc) => wc.downOrClose(), 'receiver 5, channels 1: Down'],
      ['living_room', (wc) => wc.stopMotion(), 'receiver 5, channels 1: Stop'],
      // The terrace is inverted: its lift is the motor's percent turned round, and its close the
      // frame's Up.
      ['terrace', (wc) => wc.goToLiftPercentage({ liftPercent100thsValue: 2500 }), 'receiver 12, channels 9,10: go to 75 %'],
      ['terrace', (wc) => wc.downOrClose(), 'receiver 12, channels 9,10: Up'],
      ['group', (wc) => wc.upOrOpen(), 'group, channels none: Up'],
      ['group', (wc) => wc.stopMotion(), 'group, channels none: Stop'],
    ];
    const toWire = [];
    for (const [name, invoke, words] of steps) {
      const before = commandsHeard(s).length;
      const t = performance.now();
      await invoke(coverings.get(name).wc);
      await until(words, () => heard(s, `${words} (again)`) > 0 && commandsHeard(s).length >= before + 2, 5000);
      toWire.push(performance.now() - t);
      const frames = commandsHeard(s).slice(before);
      assert.deepEqual(frames.map((l) => l.replace(/^\s*[\d.]+\s+/, '')), [words, `${words} (again)`]);
    }
    toWire.sort((a, b) => a - b);
    figures.commandToSecondFrameMsP50 = Math.round(toWire[toWire.length >> 1]);
  });

  test('out-of-range lifts are refused with a constraint error and reach nothing', async () => {
    const { wc, number } = coverings.get('living_room');
    const before = commandsHeard(s).length;
    await assert.rejects(wc.goToLiftPercentage({ liftPercent100thsValue: 10001 }), (e) => e instanceof ValidationError);
    const client = await node.getInteractionClient();
    for (const value of [10001, 65535]) {
      await assert.rejects(client.invoke({
        endpointId: number,
        clusterId: WindowCovering.Cluster.id,
        command: WindowCovering.Complete.commands.goToLiftPercentage,
        request: { liftPercent100thsValue: value },
        skipValidation: true,
      }), (e) => e instanceof StatusResponseError && !(e instanceof ValidationError) && e.code === StatusCode.ConstraintError, `${value}`);
    }
    await sleep(400);
    assert.equal(commandsHeard(s).length, before);
  });

  test('the motor moving shows at the subscribed controller', async () => {
    const arrived = nextReport('living_room', 'currentPositionLiftPercent100ths', (v) => v === 6000, 15000);
    const moving = nextReport('living_room', 'operationalStatus', (v) => v.global === WindowCovering.MovementStatus.Closing, 15000);
    await coverings.get('living_room').wc.goToLiftPercentage({ liftPercent100thsValue: 6000 });
    await moving;
    await arrived;
    await until('stopped', async () => (await coverings.get('living_room').wc.getOperationalStatusAttribute(false)).global === WindowCovering.MovementStatus.Stopped, 10000);
  });

  test('a second controller that vanishes mid-session leaves the bridge serving the first', async () => {
    const { manualPairingCode } = await node.openEnhancedCommissioningWindow(180);
    const second = start(process.execPath, [new URL('./second_controller.mjs', import.meta.url).pathname,
      path.join(dir, 'second'), manualPairingCode]);
    await until('the second controller subscribed', () => second.out.includes('subscribed'), 60000);
    second.kill('SIGKILL');
    await stop(second);
    const before = heard(s, 'receiver 5, channels 1: Stop (again)');
    await coverings.get('living_room').wc.stopMotion();
    await until('the first controller\'s command', () => heard(s, 'receiver 5, channels 1: Stop (again)') > before, 5000);
    const moved = nextReport('living_room', 'currentPositionLiftPercent100ths', (v) => v === 5000, 15000);
    await coverings.get('living_room').wc.goToLiftPercentage({ liftPercent100thsValue: 5000 });
    await moved;
  });

  test('a silent receiver makes its covering unreachable; answering again, reachable', async () => {
    let change = nextReport('living_room', 'reachable', (v) => v === false, 15000);
    s.stdin.write('silent 5:1 on\n');
    await change;
    assert.equal(await coverings.get('terrace').info.getReachableAttribute(false), true);
    change = nextReport('living_room', 'reachable', (v) => v === true, 15000);
    s.stdin.write('silent 5:1 off\n');
    await change;
  });

  test('the daemon restarted: unreachable, commands refused, then back', async () => {
    let change = nextReport('terrace', 'reachable', (v) => v === false, 10000);
    await stop(daemon);
    await change;
    await assert.rejects(coverings.get('terrace').wc.upOrOpen(), (e) => e instanceof StatusResponseError && e.code === StatusCode.Failure);
    change = nextReport('terrace', 'reachable', (v) => v === true, 20000);
    daemon = await startDaemon();
    await change;
    const before = heard(s, 'receiver 12, channels 9,10: Stop (again)');
    await coverings.get('terrace').wc.stopMotion();
    await until('the terrace stopped', () => heard(s, 'receiver 12, channels 9,10: Stop (again)') > before, 5000);
  });

  test('ravlo-matter restarted: the controller goes on without pairing again', async () => {
    await stop(matter.m);
    const t = performance.now();
    env.RAVLO_MATTER_LOG_LEVEL = 'info';  // its log says when it has tried the old subscriptions
    matter = await startMatter();
    delete env.RAVLO_MATTER_LOG_LEVEL;
    assert.equal(matter.ready.commissioned, true);
    assert.doesNotMatch(matter.m.err, /not paired yet/);
    // Ready while the vanished second controller's subscription is still being tried again: that
    // controller does not hold up the one that is there.
    assert.doesNotMatch(matter.m.err, /former subscriptions/);
    // The controller notices the restart itself; a command goes through once it has.
    const before = heard(s, 'receiver 5, channels 1: Stop (again)');
    await until('a command after the restart', async () => {
      try {
        await withTimeout(coverings.get('living_room').wc.stopMotion(), 2000, 'stop');
        return true;
      } catch {
        return false;
      }
    }, 60000);
    await until('its frame', () => heard(s, 'receiver 5, channels 1: Stop (again)') > before, 5000);
    figures.restartToCommandMs = Math.round(performance.now() - t);
    await until('the old subscriptions tried', () => /Re-established 1 \(\d+\) of 2 former subscriptions/.test(matter.m.err), 60000);
  });
});
