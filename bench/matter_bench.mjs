// ravlo-matter's figures, against the built daemon and simulator and a matter.js controller,
// in a network namespace (bench/matter.sh runs it in one):
//   matter_command_to_wire_ms   GoToLiftPercentage sent by the controller to the simulator's
//                               word of the frame's first copy, p50 and p99; beside it the same
//                               position request written on the daemon's socket, in the same run
//   matter_position_report_ms   a state line with a new position on the daemon's socket (a
//                               client of the benchmark's own) to the subscribed controller's
//                               report of it, p99
//   matter_bridge_16_rss_mb, matter_bridge_16_idle_cpu_percent  with 16 motors, commissioned
//                               and subscribed, nothing moving
// With MOTORS (1,584: 99 receivers x 16 channels, all one transmitter addresses and the most one
// bridge carries), that many motors instead, nothing moving:
//   matter_bridge_N_start_s     ravlo-matter started to its "ready" line
//   matter_bridge_N_commission_s  the controller's commissioning, connection and first report
//   matter_bridge_N_rss_mb, _hwm_mb, _idle_cpu_percent  commissioned and subscribed, once the
//                               daemon's first round of status queries has found every motor
//                               and a minute after it (_settling_cpu_percent: that minute)
//   matter_controller_N_coverings, matter_controller_N_reports  what the controller makes of it:
//                               the coverings it lists, and whether the subscription reports a
//                               new position of the first and the last motor
// Prints "name value unit  goal  met|not met".
// Usage: node matter_bench.mjs COUNT SECONDS [MOTORS]   (RAVLO, RAVLO_SIM, MATTER_INTERFACE set)
import { Logger } from '@matter/main';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { streamRequests } from '../lib/daemon.mjs';
import { processes, sleep, until, withTimeout } from '../support/processes.mjs';
import { closeController, commission, coveringsOf, startController } from '../test/controller.mjs';

const [count = 50, seconds = 30, motorCount = 16] = process.argv.slice(2).map(Number);
const { RAVLO: ravlo, RAVLO_SIM: sim, MATTER_INTERFACE: iface } = process.env;
const matterProgram = new URL('../bin/ravlo-matter.mjs', import.meta.url).pathname;
Logger.level = 'error';
const kMotors = 16;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-matter-bench-'));
fs.mkdirSync(path.join(dir, 'ports'));
const env = { ...process.env, RAVLO_PORTS_DIR: path.join(dir, 'ports'), RAVLO_RUNTIME_DIR: path.join(dir, 'run') };
const { children, start, stop } = processes(env);
const socketPath = path.join(dir, 'run', 'hall.sock');
const percentile = (values, p) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor((p / 100) * v.length))];
};
const figure = (name, value, unit, goal, met, decimals = 1) =>
  console.log(`${name} ${value.toFixed(decimals)} ${unit}  ${goal}  ${met ? 'met' : 'not met'}`);
const runNs = (pid) => fs.readdirSync(`/proc/${pid}/task`).reduce((sum, t) => {
  try { return sum + Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]); } catch { return sum; }
}, 0);
const statusMb = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
// The share of one core the process used while it slept for ms.
async function cpuPercentOver(pid, ms) {
  const cpu0 = runNs(pid);
  const t0 = process.hrtime.bigint();
  await sleep(ms);
  return (100 * (runNs(pid) - cpu0)) / Number(process.hrtime.bigint() - t0);
}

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

// A connection to the daemon's socket; onLine gets each line of it parsed.
async function daemonClient(onLine = () => {}) {
  const c = net.createConnection({ path: socketPath });
  await new Promise((resolve) => c.once('connect', resolve));
  let buffer = '';
  c.setEncoding('utf8');
  c.on('data', (chunk) => {
    buffer += chunk;
    for (let end; (end = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(end + 1)) onLine(JSON.parse(buffer.slice(0, end)));
  });
  return c;
}

async function sixteenMotors() {
  const motorsYaml = Array.from({ length: kMotors }, (_, i) => `  - {name: m${i + 1}, id: ${i + 1}, channel: 1}\n`).join('');
  fs.writeFileSync(path.join(dir, 'hall.yaml'), `bridge_id: hall\nport: COM5\nmotors:\n${motorsYaml}`);
  const simArgs = ['--name', 'COM5', '--plain', '--travel', '20'];
  for (let i = 1; i <= kMotors; i++) simArgs.push('--motor', `${i}:1@${i * 5}`);
  const s = start(sim, simArgs);
  words(s);
  await until('the simulator', () => s.heard.length > 0, 10000);
  start(ravlo, ['bridge', '--config', path.join(dir, 'hall.yaml')]);
  await until('the daemon', () => fs.existsSync(socketPath), 10000);
  const m = start(process.execPath, [matterProgram, '--bridge', 'hall', '--state', path.join(dir, 'state'), '--interface', iface]);
  await until('ravlo-matter', () => m.out.includes('"ready"'), 20000).catch((e) => { console.error(m.err); throw e; });

  const controller = await startController(path.join(dir, 'controller'), 'bench');
  const node = await commission(controller, /manual pairing code (\d{11})/.exec(m.err)[1]);
  const coverings = await coveringsOf(node);

  // Command to wire: through the controller and ravlo-matter, then the same request on the socket.
  const socket = await daemonClient();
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
  const onStream = new Map();  // position -> time
  const stream = await daemonClient((line) => {
    if (line.state && line.state.id === 3 && line.state.position !== null && !onStream.has(line.state.position)) onStream.set(line.state.position, performance.now());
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
  const percent = await cpuPercentOver(m.pid, seconds * 1000);
  const rss = statusMb(m.pid, 'VmRSS');
  figure('matter_bridge_16_rss_mb', rss, 'MB', '< 160', rss < 160);
  figure('matter_bridge_16_idle_cpu_percent', percent, '%', `< 1 (over ${seconds} s)`, percent < 1, 3);

  socket.destroy();
  await closeController(controller);
}

// Goals with many motors. ravlo-matter is meant for a small always-on computer, a Raspberry
// Pi 4 with 2 to 4 GB among them, beside the daemon and often Home Assistant: at the most
// coverings one bridge carries it may take a quarter of the smallest (512 MB), and at rest it
// must stay below 1 % of one core, as with 16. It starts within a minute (a service manager's
// start time-out is 90 s), and a controller has paired it, connected and read it within two
// minutes, as long as a person pairing it can be asked to wait. Past kGiveUpMs for either, the
// rest is not measured.
const kManyRssMb = 512;
const kManyStartS = 60;
const kManyCommissionS = 120;
const kGiveUpMs = 180000;

async function manyMotors(n) {
  // matter.js's controller cannot put the bridge's long parts lists together and says so once
  // per chunk (see matter_controller_N_coverings): its own errors are not ours to print.
  Logger.level = 'fatal';
  const motors = [];
  for (let id = 1; id <= 99; id++) for (let ch = 1; ch <= 16; ch++) motors.push({ name: `r${id}c${ch}`, id, ch });
  motors.length = Math.min(n, motors.length);
  n = motors.length;
  const yaml = motors.map((m) => `  - {name: ${m.name}, id: ${m.id}, channel: ${m.ch}}\n`).join('');
  fs.writeFileSync(path.join(dir, 'hall.yaml'), `bridge_id: hall\nport: COM5\nmotors:\n${yaml}`);
  const simLines = ['name COM5', 'quiet', 'travel 20', ...motors.map((m, i) => `motor ${m.id}:${m.ch}@${10 + (i % 80)}`)];
  fs.writeFileSync(path.join(dir, 'sim.conf'), `${simLines.join('\n')}\n`);
  const s = start(sim, ['--config', path.join(dir, 'sim.conf')]);
  await until('the simulator', () => s.out.includes('\n'), 10000);
  const daemonAt = performance.now();
  start(ravlo, ['bridge', '--config', path.join(dir, 'hall.yaml')]);
  await until('the daemon', () => fs.existsSync(socketPath), 10000);

  // The daemon's word of every motor: which have replied, and how many lines it wrote.
  const replied = new Set();
  const linesOf = new Map();  // "ID:CH" -> state lines
  let lines = 0;
  const watch = await daemonClient((line) => {
    if (!line.state) return;
    lines++;
    const key = `${line.state.id}:${line.state.channels}`;
    linesOf.set(key, (linesOf.get(key) ?? 0) + 1);
    if (line.state.replying) replied.add(key);
  });
  for (const request of streamRequests(motors.map((m) => m.name))) watch.write(request);

  const startedAt = performance.now();
  const m = start(process.execPath, [matterProgram, '--bridge', 'hall', '--state', path.join(dir, 'state'), '--interface', iface]);
  let readyAt;
  m.stdout.on('data', () => { if (readyAt === undefined && m.out.includes('"ready"')) readyAt = performance.now(); });
  let hwm = 0;
  const peak = setInterval(() => { try { hwm = Math.max(hwm, statusMb(m.pid, 'VmHWM')); } catch {} }, 1000);
  try {
    await until('ravlo-matter ready', () => readyAt !== undefined || m.exitCode !== null, kGiveUpMs);
  } catch {}
  const startS = ((readyAt ?? performance.now()) - startedAt) / 1000;
  figure(`matter_bridge_${n}_start_s`, startS, 's', `< ${kManyStartS}${readyAt ? '' : ' (no "ready": gave up)'}`, readyAt && startS < kManyStartS);
  if (!readyAt) {
    console.error(m.err.slice(-2000));
    clearInterval(peak);
    return;
  }
  const readyRss = statusMb(m.pid, 'VmRSS');

  const controller = await startController(path.join(dir, 'controller'), 'bench');
  try {
    const commissionAt = performance.now();
    let node;
    try {
      node = await withTimeout(commission(controller, /manual pairing code (\d{11})/.exec(m.err)[1]), kGiveUpMs, 'commissioning');
    } catch (e) {
      figure(`matter_bridge_${n}_commission_s`, (performance.now() - commissionAt) / 1000, 's', `< ${kManyCommissionS} (${e.message})`, false);
      return;
    }
    const commissionS = (performance.now() - commissionAt) / 1000;
    figure(`matter_bridge_${n}_commission_s`, commissionS, 's', `< ${kManyCommissionS}`, commissionS < kManyCommissionS);

    // What the controller makes of the bridge.
    const aggregator = node.getDevices().find((d) => d.getChildEndpoints().length > 0);
    const endpoints = aggregator?.getChildEndpoints().length ?? 0;
    let coverings = new Map();
    try {
      coverings = await withTimeout(coveringsOf(node), 60000, 'the coverings');
    } catch (e) {
      console.error(`the coverings: ${e.message}`);
    }
    const changed = new Map();  // endpoint number -> attribute changes reported
    node.events.attributeChanged.on(({ path: p }) => changed.set(p.endpointId, (changed.get(p.endpointId) ?? 0) + 1));

    // Nothing moving and every motor found by the daemon's first round of status queries (a
    // query each tick), else ravlo-matter is still reporting motors that answer.
    await until('every motor replying', () => replied.size >= n, Math.max(0, n * 150 + 30000 - (performance.now() - daemonAt))).catch((e) => console.error(`${e.message}: ${replied.size} of ${n}`));
    // For about a minute after the round V8 shrinks the heap the round grew (its memory
    // reducer: full collections on helper threads), and then rests: that minute is reported on
    // its own, the goal is for the rest after it.
    figure(`matter_bridge_${n}_settling_cpu_percent`, await cpuPercentOver(m.pid, 60000), '%', 'reported (the minute after the first round: V8 shrinking the heap)', true, 3);
    const lines0 = lines;
    const lost = () => m.err.split('until the daemon is back').length - 1;  // its connection lost
    const lost0 = lost();
    changed.clear();
    const percent = await cpuPercentOver(m.pid, seconds * 1000);
    const rss = statusMb(m.pid, 'VmRSS');
    hwm = Math.max(hwm, statusMb(m.pid, 'VmHWM'));
    const idleReports = [...changed.values()].reduce((a, b) => a + b, 0);
    figure(`matter_bridge_${n}_rss_mb`, rss, 'MB', `< ${kManyRssMb} (${readyRss.toFixed(1)} when ready)`, rss < kManyRssMb);
    figure(`matter_bridge_${n}_hwm_mb`, hwm, 'MB', `< ${kManyRssMb}`, hwm < kManyRssMb);
    figure(`matter_bridge_${n}_idle_cpu_percent`, percent, '%',
      `< 1 (over ${seconds} s; ${lines - lines0} state lines, ${idleReports} reports, ${lost() - lost0} times the daemon lost)`, percent < 1, 3);

    // The controller: the coverings it lists, and the subscription's reports of a new position
    // of the first and the last motor (their endpoints follow the aggregator's in order).
    figure(`matter_controller_${n}_coverings`, coverings.size, 'coverings', `= ${n} (${endpoints} bridged endpoints)`, coverings.size === n, 0);
    const commands = await daemonClient();
    const probes = [motors[0], motors[n - 1]].map((motor, i) => ({ motor, key: `${motor.id}:${motor.ch}`, number: coverings.get(motor.name)?.number ?? 2 + (i ? n - 1 : 0) }));
    changed.clear();
    linesOf.clear();
    for (const { motor } of probes) commands.write(`${JSON.stringify({ action: 'position', motor: motor.name, value: 95 })}\n`);
    await until('the reports', () => probes.every((p) => changed.has(p.number)), 20000).catch(() => {});
    const heard = probes.filter((p) => changed.has(p.number));
    figure(`matter_controller_${n}_reports`, heard.length, 'of 2 motors', `= 2 (${probes.map((p) => `${p.motor.name} at endpoint ${p.number}: ${changed.get(p.number) ?? 0} of the daemon's ${linesOf.get(p.key) ?? 0} lines`).join(', ')})`, heard.length === 2, 0);
    commands.destroy();
  } finally {
    clearInterval(peak);
    watch.destroy();
    await closeController(controller);
  }
}

try {
  if (motorCount === kMotors) await sixteenMotors();
  else await manyMotors(motorCount);
} finally {
  for (const child of [...children]) await stop(child);
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(0);
