// The pairing of ravlo-matter on the daemon's page, as a user goes through it: the built
// `ravlo bridge` with a page and a password on the built ravlo-sim, ravlo-matter as its client,
// Debian's chromium (puppeteer-core) on the page and a matter.js controller as the home app,
// all in a network namespace of the test's own (in_matter_namespace.sh). Before the login the
// page shows no code and the API gives none; after it the page shows the manual code and a QR
// code, which zbarimg reads back from a screenshot as the payload `ravlo-matter --pairing-code`
// prints; axe-core finds no WCAG 2.2 A/AA fault on it, light and dark, phone and desktop; the
// controller pairs with the code as the page shows it, and the page then says the motors are
// paired, without the codes; once ravlo-matter stops, the section goes.
// Run by ctest from the staged folder: node --test test/pairing_page_test.mjs, with RAVLO,
// RAVLO_SIM, MATTER_INTERFACE, WEB_NODE_DIR (puppeteer-core and axe-core), CHROMIUM and
// RAVLO_TEST_ARTIFACTS (the screenshots) set. Every wait is bounded; the processes it starts are
// stopped by process ID.
import { Logger } from '@matter/main';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { desktop, pageBrowser, phone } from '../support/page_browser.mjs';
import { processes, sleep, until } from '../support/processes.mjs';
import { closeController, commission, startController } from './controller.mjs';

const { RAVLO: ravlo, RAVLO_SIM: sim, MATTER_INTERFACE: iface, WEB_NODE_DIR: webNode, CHROMIUM: chromium } = process.env;
const artifacts = process.env.RAVLO_TEST_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-pairing-shots-'));
const matterProgram = new URL('../bin/ravlo-matter.mjs', import.meta.url).pathname;
Logger.level = process.env.RAVLO_TEST_MATTER_LOG ?? 'error';
const { axeViolations, launch } = pageBrowser(webNode);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-pairing-page-test-'));
fs.mkdirSync(path.join(dir, 'ports'));
fs.mkdirSync(artifacts, { recursive: true });
const env = { ...process.env, RAVLO_PORTS_DIR: path.join(dir, 'ports'), RAVLO_RUNTIME_DIR: path.join(dir, 'run') };
const { children, start, stop } = processes(env);
const secret = 'open-Sesame-7';
fs.writeFileSync(path.join(dir, 'page.pw'), `${secret}\n`);
const config = path.join(dir, 'hall.yaml');
fs.writeFileSync(config, `bridge_id: hall\nport: COM5\nhttp:\n  listen: 127.0.0.1:0\n  password_file: ${dir}/page.pw\n` +
  'motors:\n  - {name: living_room, id: 5, channel: 1}\n');
const stateDir = path.join(dir, 'matter-state');

const section = (page) => page.evaluate(() => {
  const s = document.getElementById('matter');
  return {
    shown: !s.hidden,
    paired: s.dataset.paired,
    manual: document.getElementById('matter-unpaired').hidden ? '' : document.getElementById('matter-manual').textContent,
    qrLoaded: document.getElementById('matter-qr').complete && document.getElementById('matter-qr').naturalWidth > 0,
    said: document.getElementById('matter-paired').hidden ? '' : document.getElementById('matter-paired').textContent,
  };
});

describe('the pairing of ravlo-matter on the page', { timeout: 240000 }, () => {
  let browser, page, matter, controller, pageUrl;
  const pageErrors = [];

  before(async () => {
    const s = start(sim, ['--motor', '5:1@40', '--name', 'COM5', '--plain']);
    await until('the simulator', () => s.out.includes('\n'), 10000);
    const d = start(ravlo, ['bridge', '--config', config]);
    const port = await until('the page', () => Number(/page http:\/\/127\.0\.0\.1:(\d+)\//.exec(d.err)?.[1]), 10000);
    pageUrl = `http://127.0.0.1:${port}/`;
    matter = start(process.execPath, [matterProgram, '--bridge', 'hall', '--state', stateDir, '--interface', iface]);
    await until('ravlo-matter ready', () => matter.out.includes('"ready"'), 20000);
    browser = await launch(chromium);
    page = await browser.newPage();
    page.setDefaultTimeout(15000);
    page.on('pageerror', (e) => pageErrors.push(e.message));
    // The answers of 401 and 404 this test asks for are logged as failed loads: not errors.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) pageErrors.push(m.text());
    });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await closeController(controller);
    for (const child of [...children]) await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('before the login: no code on the page or from the API', async () => {
    await page.setViewport(phone);
    await page.goto(pageUrl);
    await page.waitForSelector('#login:not([hidden])');
    assert.equal((await section(page)).shown, false);
    assert.equal(await page.evaluate(() => document.body.innerText.match(/\d{4}-\d{3}-\d{4}/)), null);
    const status = await page.evaluate(async () => (await fetch('/api/matter/qr.svg')).status);
    assert.equal(status, 401);
  });

  test('after the login: the manual code and a QR code that reads back as the payload', async () => {
    await page.type('#password', secret);
    await page.keyboard.press('Enter');
    const shown = await until('the pairing section', async () => {
      const now = await section(page);
      return now.shown && now.qrLoaded && now.manual && now;
    }, 15000);
    const printed = start(process.execPath, [matterProgram, '--pairing-code', '--state', stateDir]);
    assert.equal(await printed.exited, 0);
    const [, manual, payload] = /manual pairing code: (\d{11})\nQR payload: (MT:\S+)\n/.exec(printed.out);
    assert.equal(shown.paired, 'false');
    assert.equal(shown.manual, `${manual.slice(0, 4)}-${manual.slice(4, 7)}-${manual.slice(7)}`);

    for (const size of [phone, desktop]) {
      await page.setViewport(size);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        await until('the QR code drawn', async () => (await section(page)).qrLoaded, 10000);
        const violations = await axeViolations(page);
        assert.deepEqual(violations, [], `axe at ${size.width} px, ${scheme}`);
        const shot = path.join(artifacts, `pairing-${size.width}x${size.height}${scheme === 'dark' ? '-dark' : ''}.png`);
        await page.screenshot({ path: shot, fullPage: true });
        // What a phone's camera would read off the screen.
        const read = execFileSync('zbarimg', ['--quiet', '--raw', '--nodbus', shot], { encoding: 'utf8' });
        assert.equal(read.trim(), payload, shot);
      }
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  });

  test('paired with the code the page shows: the page says so and shows the codes no more', async () => {
    const manual = (await section(page)).manual.replaceAll('-', '');
    controller = await startController(path.join(dir, 'controller'), 'home-app');
    await commission(controller, manual);
    const now = await until('the page saying paired', async () => {
      const s = await section(page);
      return s.paired === 'true' && s;
    }, 15000);
    assert.equal(now.manual, '');
    assert.match(now.said, /^The motors are paired with one home app\./);
    const status = await page.evaluate(async () => (await fetch('/api/matter/qr.svg')).status);
    assert.equal(status, 404);
    assert.deepEqual(await axeViolations(page), []);
    await page.screenshot({ path: path.join(artifacts, 'pairing-paired-1280x800.png'), fullPage: true });
  });

  test('ravlo-matter stopped: the section goes', async () => {
    await stop(matter);
    await until('the section gone', async () => !(await section(page)).shown, 10000);
    await sleep(200);
    assert.deepEqual(pageErrors, []);
  });
});
