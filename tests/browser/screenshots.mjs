// Takes the README's pictures of the page: node tests/browser/screenshots.mjs writes into docs/
//   page-light.png, page-dark.png  a found router picked beside one that needs an update and
//                                  one that this PC cannot reach, in each colour scheme;
//   page-running.png               a setup at work (seconds, route, the locked page);
//   page-failure.png               a failed setup with what the command can still do and
//                                  "Copy details";
//   page-forced-colors.png         the picked row in Windows high contrast (forced colours);
//   page-narrow.png                a 360 px wide phone-sized window, a too-old router explained;
//   page-scanning.png,             a scan that goes on with its first routers listed, one
//   page-scanning-narrow.png       picked (light; dark in a 360 px window).
import { fileURLToPath } from 'node:url';
import { fakeApi, gate, launchBrowser, router, scanDone, startPageServer } from './harness.mjs';

const docs = fileURLToPath(new URL('../../docs/', import.meta.url));
const COMMAND = '/tool fetch url="https://api.velmora.example/v1/setup/3b9f0c2e7a" dst-path=velmora.rsc; /import velmora.rsc';
const found = {
  routers: [
    router({ identity: 'Office', board: 'hAP ax2', ipv4: '192.168.88.1', version: '7.16.2 (stable)', mac: '74:4D:28:91:0D:2F' }),
    router({ identity: 'Garage', board: 'hAP lite', ipv4: '192.168.88.2', version: '6.49.10 (long-term)', mac: '74:4D:28:11:22:33' }),
  ],
  unreachable: [
    { ...router({ identity: 'Attic', board: 'cAP ax', ipv4: '192.168.1.2', version: '7.16.2 (stable)' }),
      reason: 'other-network', pcNetworks: ['192.168.88.23/24'] },
  ],
  system: 'windows',
};

const browser = await launchBrowser();
const server = await startPageServer();

// Opens the page with the hand-off and the scan above, the router picked and its password typed.
async function scanned(options, replies = {}) {
  const context = await browser.newContext({ viewport: { width: 720, height: 900 }, ...options });
  const page = await context.newPage();
  await fakeApi(page, { handoff: { json: { command: COMMAND, verified: true } }, discover: { json: found }, ...replies });
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelector('#list .router[aria-checked="true"]'));
  await scanDone(page);
  await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
  await page.fill('#pass', 'router-password');
  await page.evaluate(() => document.activeElement.blur());
  return { context, page };
}

async function shoot(page, name) {
  await page.evaluate(() => document.activeElement.blur());
  await page.screenshot({ path: `${docs}page-${name}.png`, fullPage: true });
}

try {
  for (const scheme of ['light', 'dark']) {
    const { context, page } = await scanned({ colorScheme: scheme });
    await shoot(page, scheme);
    await context.close();
  }

  {
    const release = gate();
    let started = 0;
    const { context, page } = await scanned({ colorScheme: 'light' }, {
      configure: async () => { await release.promise; return { json: { ok: true, via: 'api' } }; },
      status: () => ({ json: { version: 'v0.5.5', system: 'windows', ...(started && {
        running: { host: '192.168.88.1', startedAt: started, seconds: 0, routes: ['api', 'ssh'] } }) } }),
    });
    started = Date.now();
    await page.click('#go');
    await page.waitForFunction(() => Number(document.getElementById('elapsed').textContent) >= 3 &&
        document.getElementById('progressText').textContent.includes('SSH'), null, { timeout: 15000 });
    await shoot(page, 'running');
    release.open();
    await context.close();
  }

  {
    const { context, page } = await scanned({ colorScheme: 'light' }, {
      configure: { status: 400, json: { error: 'Wrong username or password for the router.', kind: 'auth', commandUsable: true } },
    });
    await page.click('#go');
    await page.waitForFunction(() => document.querySelector('#msg .msg'));
    await shoot(page, 'failure');
    await context.close();
  }

  {
    const { context, page } = await scanned({ colorScheme: 'dark', forcedColors: 'active' });
    await shoot(page, 'forced-colors');
    await context.close();
  }

  {
    const { context, page } = await scanned({ colorScheme: 'light', viewport: { width: 360, height: 740 } });
    await page.click('#list .router >> nth=1', { force: true });
    await shoot(page, 'narrow');
    await context.close();
  }
  // A scan that goes on, its first routers listed (one of them picked) while it still listens.
  for (const [name, options] of [
    ['scanning', { colorScheme: 'light', viewport: { width: 720, height: 900 } }],
    ['scanning-narrow', { colorScheme: 'dark', viewport: { width: 360, height: 740 } }],
  ]) {
    let events;
    server.events = (writer) => { events = writer; };
    const context = await browser.newContext(options);
    const page = await context.newPage();
    await fakeApi(page, {});
    await page.goto(server.url);
    await page.click('#scan');
    await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
    events.router('routers', found.routers[0]);
    events.router('routers', found.routers[1]);
    events.router('unreachable', found.unreachable[0]);
    await page.waitForFunction(() => document.getElementById('scanStatus').textContent.includes('so far'));
    await page.click('#list .router >> nth=0');
    await shoot(page, name);
    events.drop();
    await context.close();
    server.events = null;
  }
} finally {
  await browser.close();
  await server.close();
}
