// ravlo-matter's figures, against the built daemon and simulator and a matter.js controller,
// in a network namespace (bench/matter.sh runs it in one):
//   matter_command_to_wire_ms   GoToLiftPercentage sent by the controller to the simulator's
//                               word of the frame's first copy, p50 and p99; beside it the same
//                               position request written on the daemon's socket, in the same run
//   matter_position_report_ms   a state line with a new position on the daemon's socket (a
//                               client of the benchmark's own) to the subscribed controller's
//                               report of it, p99
//   matter_bridge_rss_mb, matter_bridge_idle_cpu_percent  with 16 motors, commissioned and
//                               subscribed, nothing moving
// Prints "name value unit  goal  met|not met".
// Usage: node matter_bench.mjs COUNT SECONDS   (RAVLO, RAVLO_SIM, MATTER_INTERFACE set)
import { Logger } from '@matter/main';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { processes, sleep, until } from '../support/processes.mjs';
import { closeController, commission, coveringsOf, startController } from '../test/controller.mjs';

const [count = 50, seconds = 30] = process.argv.slice(2).map(Number);
const { RAVLO: ravlo, RAVLO_SIM: sim, MATTER_INTERFACE: iface } = process.env;
const matterProgram = new URL('../bin/ravlo-matter.mjs', import.meta.url).pathname;
Logger.level = 'error';
const kMotors = 16;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-matter-bench-'));
fs.mkdirSync(path.join(dir, 'ports'));
const env = { ...process.env, RAVLO_PORTS_DIR: path.join(dir, 'ports'), RAVLO_RUNTIME_DIR: path.join(dir, 'run') };
const { children, start, stop } = processes(env);
const percentile = (values, p) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor((p / 100) * v.length))];
};
const figure = (name, value, unit, goal, met, decimals = 1) =>
  console.log(`${name} ${value.toFixed(decimals)} ${unit}  ${goal}  ${met ? 'met' : 'not met'}`);
const runNs = (pid) => fs.readdirSync(`/proc/${pid}/task`).reduce((sum, t) => {
  try { return sum + Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]); } catch { return sum; }
}, 0);

// The simulator's words, each with the time its line came in.
function words(s) {
  s.heard = [];
  s.stdout.on('data', () => {
    const at = performance.now();
    const lines = s.out.split('\n');
    s.out = lines.pop();  // keep the unfinished rest only
    for (const line of lines) s.heard.push({ at, line });
  });
}
async function firstCopy(s, text, from, ms = 5000) {
  const hit = await until(text, () => s.heard.slice(from).find((h) => h.line.endsWith(text)), ms);
  return hit.at;
}

const motorsYaml = Array.from({ length: kMotors }, (_, i) => `  - {name: m${i + 1}, id: ${i + 1}, channel: 1}\n`).join('');
fs.writeFileSync(path.join(dir, 'hall.yaml'), `bridge_id: hall\nport: COM5\nmotors:\n${motorsYaml}`);
const simArgs = ['--name', 'COM5', '--plain', '--travel', '20'];
for (let i = 1; i <= kMotors; i++) simArgs.push('--motor', `${i}:1@${i * 5}`);
const s = start(sim, simArgs);
words(s);
await until('the simulator', () => s.heard.length > 0, 10000);
start(ravlo, ['bridge', '--config', path.join(dir, 'hall.yaml')]);
const socketPath = path.join(dir, 'run', 'hall.sock');
await until('the daemon', () => fs.existsSync(socketPath), 10000);
const m = start(process.execPath, [matterProgram, '--bridge', 'hall', '--state', path.join(dir, 'state'), '--interface', iface]);
await until('ravlo-matter', () => m.out.includes('"ready"'), 20000).catch((e) => { console.error(m.err); throw e; });

const controller = await startController(path.join(dir, 'controller'), 'bench');
const node = await commission(controller, /manual pairing code (\d{11})/.exec(m.err)[1]);
const coverings = await coveringsOf(node);

// Command to wire: through the controller and ravlo-matter, then the same request on the socket.
const socket = net.createConnection({ path: socketPath });
await new Promise((resolve) => socket.once('connect', resolve));
const viaMatter = [];
const viaSocket = [];
for (let i = 0; i < count; i++) {
  const percent = 10 + (i % 50);
  let from = s.heard.length;
  let t = performance.now();
  await coverings.get('m1').wc.goToLiftPercentage({ liftPercent100thsValue: percent * 100 });
  viaMatter.push((await firstCopy(s, `receiver 1, channels 1: go to ${percent} %`, from)) - t);
  await firstCopy(s, `receiver 1, channels 1: go to ${percent} % (again)`, from);  // the line free
  await sleep(Math.random() * 150);
  from = s.heard.length;
  t = performance.now();
  socket.write(`${JSON.stringify({ action: 'position', motor: 'm2', value: percent })}\n`);
  viaSocket.push((await firstCopy(s, `receiver 2, channels 1: go to ${percent} %`, from)) - t);
  await firstCopy(s, `receiver 2, channels 1: go to ${percent} % (again)`, from);
  await sleep(Math.random() * 150);  // a new place on the tick each time
}
const socketP99 = percentile(viaSocket, 99);
figure('matter_command_to_wire_ms_p50', percentile(viaMatter, 50), 'ms', `reported (socket: ${percentile(viaSocket, 50).toFixed(1)})`, true);
figure('matter_command_to_wire_ms_p99', percentile(viaMatter, 99), 'ms', `≤ 160 + (socket p99 ${socketP99.toFixed(1)} - 150) = ${(160 + socketP99 - 150).toFixed(1)}`,
  percentile(viaMatter, 99) <= 160 + socketP99 - 150);

// Position reports: the motor runs from end to end; each new position on the daemon's stream,
// then at the controller.
const stream = net.createConnection({ path: socketPath });
await new Promise((resolve) => stream.once('connect', resolve));
const onStream = new Map();  // position -> time
let buffer = '';
stream.setEncoding('utf8');
stream.on('data', (chunk) => {
  buffer += chunk;
  for (let end; (end = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(end + 1)) {
    const line = JSON.parse(buffer.slice(0, end));
    if (line.state && line.state.id === 3 && line.state.position !== null && !onStream.has(line.state.position)) onStream.set(line.state.position, performance.now());
  }
});
stream.write(`${JSON.stringify({ action: 'stream', motors: ['m3'] })}\n`);
const reports = [];
node.events.attributeChanged.on(({ path: p, value }) => {
  if (p.endpointId === coverings.get('m3').number && p.attributeName === 'currentPositionLiftPercent100ths' && value !== null) {
    const at = onStream.get(value / 100);
    if (at !== undefined) reports.push(performance.now() - at);
  }
});
await coverings.get('m3').wc.downOrClose();
await until('the motor at its closed end', () => onStream.has(100), 40000);
await sleep(500);
figure('matter_position_report_ms_p99', percentile(reports, 99), 'ms', `< 1000 (${reports.length} reports)`, reports.length >= 10 && percentile(reports, 99) < 1000);
stream.destroy();

// Memory and idle CPU, nothing moving.
await until('the motor standing', () => !s.heard.slice(-1)[0]?.line.includes('go to'), 5000);
await sleep(2000);
const cpu0 = runNs(m.pid);
const t0 = process.hrtime.bigint();
await sleep(seconds * 1000);
const percent = (100 * (runNs(m.pid) - cpu0)) / Number(process.hrtime.bigint() - t0);
const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${m.pid}/status`, 'utf8'))[1]) / 1024;
figure('matter_bridge_16_rss_mb', rss, 'MB', '< 160', rss < 160);
figure('matter_bridge_16_idle_cpu_percent', percent, '%', `< 1 (over ${seconds} s)`, percent < 1, 3);

socket.destroy();
await closeController(controller);
for (const child of [...children]) await stop(child);
fs.rmSync(dir, { recursive: true, force: true });
process.exit(0);
