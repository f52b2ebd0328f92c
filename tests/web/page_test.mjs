// The page of the built `ravlo bridge` in Debian's chromium, driven headless by puppeteer-core,
// against the built ravlo-sim on a pseudo-terminal: the page loads, Close moves the motor and
// the bar follows with the same state words as the API, the slider sends its percentage on
// release, limit points light as the simulator stores them, the All row's Open sends the
// group's frame, an unplugged transmitter makes the cards say why and drop their positions, a
// stopped simulator shows the motor unavailable, the page comes back by itself after the daemon
// restarts, and with a password it asks for it once and shows nothing else before. axe-core
// finds no WCAG 2.2 A/AA fault at 375 x 812 and 1280 x 800, light and dark, on the motors and on
// the login form; every control's accessible name names its motor; nothing logs an error.
// Screenshots of both sizes and both colour schemes go to the artifacts folder.
//
// Usage: node page_test.mjs NODE_DIR RAVLO RAVLO_SIM CHROMIUM ARTIFACTS_DIR
// ($RAVLO_TEST_ARTIFACTS, when set, takes the place of ARTIFACTS_DIR.)
// Every wait is bounded; the processes it starts are stopped by process id at the end.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { desktop, pageBrowser, phone } from '../support/page_browser.mjs';
import { processes, sleep, until } from '../support/processes.mjs';

const [nodeDir, ravlo, sim, chromium, artifactsArgument] = process.argv.slice(2);
const artifacts = process.env.RAVLO_TEST_ARTIFACTS || artifactsArgument;
const { axeViolations, launch } = pageBrowser(nodeDir);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-page-test-'));
fs.mkdirSync(path.join(dir, 'ports'));
fs.mkdirSync(artifacts, { recursive: true });
const env = {
  ...process.env,
  RAVLO_PORTS_DIR: path.join(dir, 'ports'),
  RAVLO_RUNTIME_DIR: path.join(dir, 'run'),
};
const { children, start, stop } = processes(env);
let browser = null;
let failures = 0;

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
    '  - {name: terrace, id: 12, channels: [9, 10], invert: true}\n' +
    '  - {name: attic, id: 7, channel: 4}\n');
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
  status: el.querySelector('.status').textContent,
  why: el.querySelector('.why').hidden ? '' : el.querySelector('.why').textContent,
  percent: el.querySelector('.percent').textContent,
  target: el.querySelector('.target').textContent,
})).catch(() => null);
const shown = (page, selector) => page.$eval(selector, (el) => getComputedStyle(el).display !== 'none');
const heard = (s, words) => s.out.split('\n').filter((line) => line.endsWith(words)).length;

// axe at both sizes in both colour schemes, once ready() holds after each change (a change of
// isMobile loads the page again); a screenshot of each when shot names it.
async function audit(page, what, ready, shot) {
  for (const size of [phone, desktop]) {
    await page.setViewport(size);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      await until(`${what} shown`, ready, 20000);
      await sleep(300);  // the bar's width eases in
      const violations = await axeViolations(page);
      check(violations.length === 0, `axe: ${what}, ${size.width} px, ${scheme}: ${violations.join('; ') || 'no violations'}`);
      if (shot) {
        const suffix = scheme === 'dark' ? '-dark' : '';
        await page.screenshot({ path: path.join(artifacts, `${shot}-${size.width}x${size.height}${suffix}.png`) });
      }
    }
  }
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.setViewport(phone);
  await until(`${what} shown`, ready, 20000);
}

// The names a screen reader hears for the controls, from Chromium's accessibility tree.
async function controlNames(page) {
  const names = [];
  const walk = (node) => {
    if (['button', 'slider', 'progressbar'].includes(node.role)) names.push(`${node.role} ${node.name}`);
    for (const child of node.children || []) walk(child);
  };
  walk(await page.accessibility.snapshot());
  return names;
}

async function main() {
  let s = await startSim();
  let { d, port } = await startDaemon('127.0.0.1:0');
  const url = `http://127.0.0.1:${port}/`;
  browser = await launch(chromium);
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  // Console errors and failed requests (a missing icon is both) while the daemon runs.
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('response', (r) => { if (r.status() >= 400) consoleErrors.push(`${r.status()} ${r.url()}`); });
  const requested = new Set();
  page.on('request', (r) => requested.add(new URL(r.url()).pathname));
  await page.setViewport(phone);
  await page.goto(url, { waitUntil: 'load' });

  // Loaded: both motors, their positions and the terrace's stored points.
  // The first states: the daemon's first round and the page's first load, which under the
  // sanitizers beside a dozen other tests took longer than 15 s once; what the cards say then
  // goes with the failure.
  await until('the motors', async () => (await motor(page, 'terrace'))?.available, 60000)
    .catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await motor(page, 'terrace'))}; simulator: ${s.out.split('\n').slice(-5).join(' | ')}`);
    });
  const living = await motor(page, 'living_room');
  check(living.available && living.position === 40 && living.bar === 40, `living room at 40 % (${JSON.stringify(living)})`);
  check(JSON.stringify((await motor(page, 'terrace')).lit) === '[1,2]', 'the terrace lights limit points 1 and 2');
  check(await page.$eval('#adapter', (el) => !el.classList.contains('off')), 'the adapter shown online');
  check(!(await shown(page, '#login')), 'no login form without a password');
  // The attic's receiver never answers: the card says so and shows no position (before its
  // misses are counted it says it is waiting).
  await until('the attic unavailable', async () =>
    (await motor(page, 'attic'))?.why === 'The receiver does not answer.');
  const attic = await motor(page, 'attic');
  check(attic.status === 'unavailable' && attic.why === 'The receiver does not answer.' && attic.percent === '–' &&
        attic.target === '–', `the attic says why it is unavailable (${JSON.stringify(attic)})`);

  // Every control names its motor; the All row's name every receiver.
  const names = (await controlNames(page)).sort();
  const expected = ['button Open all', 'button Stop all', 'button Close all'];
  for (const name of ['Living room', 'Terrace', 'Attic']) {
    for (const label of ['Open', 'Stop', 'Close', 'Limit point 1', 'Limit point 2', 'Limit point 3', 'Limit point 4'])
      expected.push(`button ${label} ${name}`);
    expected.push(`slider Go to position ${name}`, `progressbar Position ${name}`);
  }
  expected.sort();
  check(JSON.stringify(names) === JSON.stringify(expected),
        `the controls' accessible names name their motor (${names.filter((n) => !expected.includes(n)).join(', ') || 'all of them'})`);
  // Touch targets: every button and slider shown at least 44 px high.
  const low = await page.$$eval('button, input', (els) => els.map((el) => el.getBoundingClientRect())
    .filter((r) => r.width > 0 && r.height < 44).length);
  check(low === 0, `every button and slider shown at least 44 px high (${low} lower)`);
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
  const states = new Set();
  const watch = setInterval(async () => {
    const m = await motor(page, 'living_room');
    if (m) { bars.push(m.bar); states.add(m.status); }
  }, 50);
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
  // The page's state words are the API's (and MQTT's): closing on the way, closed at the end.
  await until('the living room closed', async () => (await motor(page, 'living_room')).status === 'closed');
  check(states.has('closing') && ![...states].some((w) => !['stopped', 'closing', 'closed'].includes(w)),
        `the states on the way: ${[...states].join(', ')}`);
  const api = await page.evaluate(async () => (await (await fetch('/api/motors')).json()).motors);
  const words = await Promise.all(api.map(async (m) => (await motor(page, m.name)).status));
  check(JSON.stringify(words) === JSON.stringify(api.map((m) => (m.replying ? m.state : 'unavailable'))),
        `each card's state word is the API's (${words.join(', ')})`);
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

  // axe and the screenshots, on a phone and on a desktop, light and dark.
  await audit(page, 'the motors', async () => (await motor(page, 'living_room'))?.available &&
    (await motor(page, 'attic'))?.why !== '', 'page');
  check(!requested.has('/favicon.ico') && requested.has('/ravlo-motor-control.svg'),
        'the icon is the application\'s, and no /favicon.ico is asked for');

  // Open all: one frame for the group, and the living room runs to its open end.
  const groupUps = heard(s, 'group, channels none: Up (again)');
  await page.click('#group [data-action="open"]');
  await until('the simulator heard the group Up', () => heard(s, 'group, channels none: Up (again)') === groupUps + 1);
  await until('the living room bar at 0 %', async () => (await motor(page, 'living_room')).bar === 0, 15000);
  check(heard(s, 'receiver 5, channels 1: Up') === 0, 'Open all sent the group frame, not the motor\'s');

  // The transmitter unplugged: every card says why and drops the position it had.
  s.stdin.write('unplug\n');
  await until('the living room unavailable', async () => (await motor(page, 'living_room'))?.available === false);
  const unplugged = await motor(page, 'living_room');
  check(unplugged.why === 'The transmitter is offline.' && unplugged.status === 'unavailable' &&
        unplugged.percent === '–' && unplugged.target === '–' && unplugged.position === null && unplugged.bar === 0,
        `unplugged: the card says why and shows no position (${JSON.stringify(unplugged)})`);
  check(await page.$eval(`${card('living_room')} input[type=range]`, (el) => el.disabled && el.value === '0'),
        'unplugged: the slider disabled, not standing at the old position');
  s.stdin.write('replug\n');
  await until('the living room back', async () => (await motor(page, 'living_room'))?.position === 0, 20000);
  check(consoleErrors.length === 0, `no console errors (${consoleErrors.join('; ')})`);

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
  check(!(await shown(page, '#badges')), 'no transmitter or connection state before the login');
  await audit(page, 'the login form', () => shown(page, '#login'), 'login');
  await page.type('#password', 'wrong');
  await page.click('#login button');
  await until('the wrong password named', () => page.$eval('#login-error', (el) => el.textContent !== ''));
  await page.$eval('#password', (el) => { el.value = ''; });
  await page.type('#password', 'correct horse');
  await page.click('#login button');
  await until('the motors after the login', async () => !(await shown(page, '#login')) && (await shown(page, '#motors')));
  await until('the living room available after the login', async () => (await motor(page, 'living_room'))?.available, 20000);
  await audit(page, 'the motors after the login', async () => (await motor(page, 'living_room'))?.available);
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
