// The page's browser tests' shared parts: Debian's chromium driven by puppeteer-core and
// axe-core's audit, both from the npm folder the web tests install (tests/web/npm-install.sh).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

export const phone = { width: 375, height: 812, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
export const desktop = { width: 1280, height: 800 };

export function pageBrowser(nodeDir) {
  const nodeRequire = createRequire(path.join(nodeDir, 'package.json'));
  const puppeteer = nodeRequire('puppeteer-core');
  const axeSource = fs.readFileSync(nodeRequire.resolve('axe-core/axe.min.js'), 'utf8');
  return {
    // Chromium refuses to run as root (as in CI) with its sandbox on; a small /dev/shm in a
    // container would crash its renderer.
    launch(chromium) {
      const args = ['--disable-dev-shm-usage'];
      if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
      return puppeteer.launch({ executablePath: chromium, headless: true, args, timeout: 30000 });
    },
    // axe-core's WCAG 2.0, 2.1 and 2.2 A and AA rules on the page as it stands: its violations,
    // each as "rule: the elements".
    async axeViolations(page) {
      if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
      const result = await page.evaluate(() => axe.run(document, {
        runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
      }));
      return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    },
  };
}
