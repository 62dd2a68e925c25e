// Takes the README's pictures of the page with a found router, beside one that needs an update
// and one that this PC cannot reach, in the light and the dark scheme:
// node tests/browser/screenshots.mjs (writes docs/page-light.png and docs/page-dark.png).
import { fileURLToPath } from 'node:url';
import { fakeApi, launchBrowser, router, scanDone, startPageServer } from './harness.mjs';

const docs = fileURLToPath(new URL('../../docs/', import.meta.url));
const replies = {
  handoff: { json: { command: '/tool fetch url="https://api.velmora.example/v1/setup/3b9f0c2e7a" dst-path=velmora.rsc; /import velmora.rsc', verified: true } },
  discover: {
    json: {
      routers: [
        router({ identity: 'Office', board: 'hAP ax2', ipv4: '192.168.88.1', version: '7.16.2 (stable)' }),
        router({ identity: 'Garage', board: 'hAP lite', ipv4: '192.168.88.2', version: '6.49.10 (long-term)' }),
      ],
      unreachable: [
        { ...router({ identity: 'Attic', board: 'cAP ax', ipv4: '192.168.1.2', version: '7.16.2 (stable)' }),
          reason: 'other-network', pcNetworks: ['192.168.88.23/24'] },
      ],
      system: 'windows',
    },
  },
};

const browser = await launchBrowser();
const server = await startPageServer();
try {
  for (const scheme of ['light', 'dark']) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 720, height: 900 } });
    const page = await context.newPage();
    await fakeApi(page, replies);
    await page.goto(server.url);
    await page.waitForFunction(() => document.querySelector('#list .router[aria-checked="true"]'));
    await scanDone(page);
    await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
    await page.fill('#pass', 'router-password');
    await page.evaluate(() => document.activeElement.blur());
    await page.screenshot({ path: `${docs}page-${scheme}.png`, fullPage: true });
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
