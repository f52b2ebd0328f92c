// The page of the built `ravlo bridge` in Debian's chromium, driven headless by puppeteer-core,
// against the built ravlo-sim on a pseudo-terminal: the page loads, Close moves the motor and
// the bar follows, the slider sends its percentage on release, limit points light as the
// simulator stores them, the All row's Open sends the group's frame, a stopped simulator shows
// the motor unavailable, the page comes back by itself after the daemon restarts, and with a
// password it asks for it once. Screenshots at 375 x 812 and 1280 x 800 go to the artifacts
// folder.
//
// Usage: node page_test.mjs NODE_DIR RAVLO RAVLO_SIM CHROMIUM ARTIFACTS_DIR
// ($RAVLO_TEST_ARTIFACTS, when set, takes the place of ARTIFACTS_DIR.)
// Every wait is bounded; the processes it starts are stopped by process id at the end.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [nodeDir, ravlo, sim, chromium, artifactsArgument] = process.argv.slice(2);
const artifacts = process.env.RAVLO_TEST_ARTIFACTS || artifactsArgument;
const puppeteer = createRequire(path.join(nodeDir, 'package.json'))('puppeteer-core');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-page-test-'));
fs.mkdirSync(path.join(dir, 'ports'));
fs.mkdirSync(artifacts, { recursive: true });
const env = {
  ...process.env,
  RAVLO_PORTS_DIR: path.join(dir, 'ports'),
  RAVLO_RUNTIME_DIR: path.join(dir, 'run'),
};
const children = new Set();
let browser = null;
let failures = 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function start(program, args) {
  const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.add(child);
  return child;
}

async function stop(child) {
  if (!children.has(child)) return;
  children.delete(child);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await child.exited;
  clearTimeout(timer);
}

async function until(what, condition, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}

// The living room at 40 %, the terrace at 70 % with limit points 1 and 2.
async function startSim() {
  const s = start(sim, ['--motor', '5:1@40', '--motor', '12:9,10@70', '--limits', '12:9=25,60',
                        '--travel', '3', '--name', 'COM5', '--plain']);
  await until('the simulator', () => s.out.includes('\n'), 10000);
  return s;
}

function config(listen, passwordFile) {
  const file = path.join(dir, 'web.yaml');
  fs.writeFileSync(file, `http:\n  listen: ${listen}\n${passwordFile ? `  password_file: ${passwordFile}\n` : ''}` +
    'port: COM5\ngroup: true\nmotors:\n  - {name: living_room, id: 5, channel: 1}\n' +
    '  - {name: terrace, id: 12, channels: [9, 10], invert: true}\n');
  return file;
}

async function startDaemon(listen, passwordFile) {
  const d = start(ravlo, ['bridge', '--config', config(listen, passwordFile)]);
  const port = await until('the daemon', () => {
    const m = /page http:\/\/127\.0\.0\.1:(\d+)\//.exec(d.err);
    return m && Number(m[1]);
  }, 10000);
  return { d, port };
}

const card = (name) => `.motor[data-name="${name}"]`;
const motor = (page, name) => page.$eval(card(name), (el) => ({
  available: el.dataset.available === 'true',
  moving: el.dataset.moving === 'true',
  position: el.dataset.position === '' ? null : Number(el.dataset.position),
  bar: parseFloat(el.querySelector('.fill').style.width),
  lit: [...el.querySelectorAll('.limit')].filter((b) => b.classList.contains('stored')).map((b) => Number(b.dataset.point)),
})).catch(() => null);
const shown = (page, selector) => page.$eval(selector, (el) => getComputedStyle(el).display !== 'none');
const heard = (s, words) => s.out.split('\n').filter((line) => line.endsWith(words)).length;

async function main() {
  let s = await startSim();
  let { d, port } = await startDaemon('127.0.0.1:0');
  const url = `http://127.0.0.1:${port}/`;
  // Chromium refuses to run as root (as in CI) with its sandbox on; a small /dev/shm in a
  // container would crash its renderer.
  const args = ['--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, timeout: 30000 });
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewport({ width: 375, height: 812, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  await page.goto(url, { waitUntil: 'load' });

  // Loaded: both motors, their positions and the terrace's stored points.
  await until('the motors', async () => (await motor(page, 'terrace'))?.available);
  const living = await motor(page, 'living_room');
  check(living.available && living.position === 40 && living.bar === 40, `living room at 40 % (${JSON.stringify(living)})`);
  check(JSON.stringify((await motor(page, 'terrace')).lit) === '[1,2]', 'the terrace lights limit points 1 and 2');
  check(await page.$eval('#adapter', (el) => !el.classList.contains('off')), 'the adapter shown online');
  check(!(await shown(page, '#login')), 'no login form without a password');
  // The All row first: Open, Stop and Close named for every receiver, and no position.
  const all = await page.$eval('#motors', (el) => {
    const row = el.firstElementChild;
    return {
      first: row.id === 'group',
      name: row.querySelector('h2').textContent,
      labels: [...row.querySelectorAll('button')].map((b) => b.getAttribute('aria-label')),
      extras: row.querySelectorAll('.bar, input, .limit').length,
    };
  });
  check(all.first && all.name === 'All' && all.extras === 0 &&
        JSON.stringify(all.labels) === '["Open all","Stop all","Close all"]',
        `the All row comes first with Open, Stop and Close only (${JSON.stringify(all)})`);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `nothing wider than 375 px (overflow ${overflow})`);

  // Close: the simulator's motor runs and the bar follows it on the way, to 100 %.
  const bars = [];
  const watch = setInterval(async () => { const m = await motor(page, 'living_room'); if (m) bars.push(m.bar); }, 50);
  const clicked = Date.now();
  await page.click(`${card('living_room')} [data-action="close"]`);
  await until('the simulator heard Down', () => heard(s, 'receiver 5, channels 1: Down') === 1);
  await until('the simulator motor at 100 %', () => /motor 5:1 stopped at 100 %/.test(s.out), 15000);
  const simDone = Date.now();
  await until('the bar at 100 %', async () => (await motor(page, 'living_room')).bar === 100);
  const follow = Date.now() - simDone;
  clearInterval(watch);
  const between = bars.filter((b) => b > 40 && b < 100);
  check(between.length >= 2, `the bar moved on the way (${[...new Set(bars)].join(' ')})`);
  // Reported, not asserted: how soon the page shows the motor's end (the event lag is a benchmark).
  console.log(`info the bar reached 100 % ${follow} ms after the simulator's motor (${simDone - clicked} ms after the click)`);

  // The slider: a tap at about 30 % of its width; the percentage it shows goes out on release.
  const slider = await page.$(`${card('living_room')} input[type=range]`);
  const box = await slider.boundingBox();
  await page.mouse.click(box.x + box.width * 0.3, box.y + box.height / 2);
  const value = Number(await slider.evaluate((el) => el.value));
  check(value > 15 && value < 45, `the slider shows ${value} %`);
  await until(`the simulator heard go to ${value} %`, () => heard(s, `receiver 5, channels 1: go to ${value} % (again)`) >= 1);
  await until(`the bar at ${value} %`, async () => (await motor(page, 'living_room')).bar === value, 15000);
  check(true, `the slider sent ${value} % and the bar followed`);

  // Limit points stored on the receiver light up.
  s.stdin.write('store 5:1 2\nstore 5:1 4\n');
  await until('limit points 2 and 4 lit', async () => JSON.stringify((await motor(page, 'living_room')).lit) === '[2,4]');
  check(true, 'limit points 2 and 4 lit as the simulator stored them');

  // The screenshots, on a phone and on a desktop.
  await page.screenshot({ path: path.join(artifacts, 'page-375x812.png') });
  await page.setViewport({ width: 1280, height: 800 });
  await sleep(300);
  await page.screenshot({ path: path.join(artifacts, 'page-1280x800.png') });
  // Back to the phone (puppeteer loads the page again for it).
  await page.setViewport({ width: 375, height: 812, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  await until('the page again', async () => (await motor(page, 'living_room'))?.available);

  // Open all: one frame for the group, and the living room runs to its open end.
  const groupUps = heard(s, 'group, channels none: Up (again)');
  await page.click('#group [data-action="open"]');
  await until('the simulator heard the group Up', () => heard(s, 'group, channels none: Up (again)') === groupUps + 1);
  await until('the living room bar at 0 %', async () => (await motor(page, 'living_room')).bar === 0, 15000);
  check(heard(s, 'receiver 5, channels 1: Up') === 0, 'Open all sent the group frame, not the motor\'s');

  // The simulator stops: the motors unavailable, the transmitter offline.
  await stop(s);
  await until('the living room unavailable', async () => (await motor(page, 'living_room'))?.available === false);
  check(await page.$eval(`${card('living_room')} .status`, (el) => el.textContent === 'unavailable'), 'shown unavailable');
  check(await page.$eval('#adapter', (el) => el.classList.contains('off')), 'the adapter shown offline');
  check(await page.$$eval('#group button', (bs) => bs.length === 3 && bs.every((b) => b.disabled)),
        'the All buttons disabled while the transmitter is offline');

  // The daemon restarts on the same address: the page comes back by itself.
  await stop(d);
  check(d.exitCode === 0, `the daemon ended with 0 on SIGTERM (${d.exitCode} ${d.signalCode})`);
  await until('the page sees the daemon gone', () => page.$eval('#link', (el) => el.classList.contains('off')));
  s = await startSim();
  ({ d } = await startDaemon(`127.0.0.1:${port}`));
  await until('the living room available again', async () => (await motor(page, 'living_room'))?.available, 20000);
  check(true, 'the page reconnected after the daemon restarted');

  // Now with a password: the page asks for it once, then goes on.
  await stop(d);
  const pw = path.join(dir, 'web.pw');
  fs.writeFileSync(pw, 'correct horse\n');
  ({ d } = await startDaemon(`127.0.0.1:${port}`, pw));
  await until('the login form', () => shown(page, '#login'), 20000);
  check(!(await shown(page, '#motors')), 'the motors hidden behind the login form');
  await page.type('#password', 'wrong');
  await page.click('#login button');
  await until('the wrong password named', () => page.$eval('#login-error', (el) => el.textContent !== ''));
  await page.$eval('#password', (el) => { el.value = ''; });
  await page.type('#password', 'correct horse');
  await page.click('#login button');
  await until('the motors after the login', async () => !(await shown(page, '#login')) && (await shown(page, '#motors')));
  await until('the living room available after the login', async () => (await motor(page, 'living_room'))?.available, 20000);
  const before = heard(s, 'receiver 5, channels 1: Up (again)');
  await page.click(`${card('living_room')} [data-action="open"]`);
  await until('Open sent with the session', () => heard(s, 'receiver 5, channels 1: Up (again)') === before + 1);
  const cookies = await page.cookies();
  const session = cookies.find((c) => c.name === 'ravlo_session');
  check(session && session.httpOnly && session.sameSite === 'Strict', 'the session cookie is HttpOnly and SameSite=Strict');
  check(!(await page.evaluate(() => document.cookie)).includes('ravlo_session'), 'the page script cannot read the session');
  check(!d.err.includes('correct horse'), 'the password is not in the log');
  check(pageErrors.length === 0, `no script errors (${pageErrors.join('; ')})`);
}

let code = 0;
try {
  await main();
  if (failures) code = 1;
} catch (e) {
  console.log(`FAIL ${e.message}`);
  code = 1;
  if (browser) {
    const pages = await browser.pages().catch(() => []);
    if (pages.length) await pages[pages.length - 1].screenshot({ path: path.join(artifacts, 'page-failure.png') }).catch(() => {});
  }
  for (const child of children) console.log(`--- ${path.basename(child.spawnfile)} stderr:\n${child.err}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const child of [...children]) await stop(child);
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
