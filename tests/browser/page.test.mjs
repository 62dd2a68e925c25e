// The setup page in Chromium, served from disk, with the helper's /api/* replies played by
// the test. The whole-binary run with a real scan and configure is in e2e.test.mjs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import {
  apiHost, axeViolations, configureDone, fakeApi, focused, gate, hint, launchBrowser, message, pageFile, router,
  rows, scanDone, startPageServer,
} from './harness.mjs';

const COMMAND = '/tool fetch url="https://api.velmora.example/v1/setup/9f2c1e" dst-path=velmora.rsc; /import velmora.rsc';
const DONE_TAIL = '. The router is configured — go back to Velmora and it should show as connected within a minute.';
const UPDATE_6_49 = 'This router runs RouterOS 6.49.10, but Velmora needs 7.13 or newer. In WinBox or WebFig ' +
    'open System > Packages > Check For Updates and install the update. The router reboots, then scan again.';

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startPageServer();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page in a fresh context with the given /api replies and runs `body` with it.
async function withPage(replies, body, options = {}) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(5000);
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const calls = await fakeApi(page, replies);
    await page.goto(server.url);
    await body({ page, calls, count: (name) => calls.filter((c) => c.name === name).length });
    assert.deepEqual(errors, [], 'the page threw');
  } finally {
    await context.close();
  }
}

// Lets the load-time hand-off request and whatever it starts run their course.
async function settle(page, calls) {
  while (!calls.some((c) => c.name === 'handoff')) await page.waitForTimeout(20);
  await page.waitForTimeout(200);
}

async function scanWith(page, replies, routers) {
  replies.discover = { json: { routers } };
  await page.click('#scan');
  await scanDone(page);
}

describe('page load', () => {
  it('is one document with the expected fields and fetches nothing but its own API', async () => {
    const html = readFileSync(pageFile, 'utf8');
    assert.doesNotMatch(html, /<(link|img|iframe|object|embed)\b|<script\s+src|@import|url\(/i);
    const before = server.paths.length;
    await withPage({}, async ({ page, calls, count }) => {
      await settle(page, calls);
      const state = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        title: document.title,
        ver: document.getElementById('ver').textContent,
        scan: document.getElementById('scan').textContent,
        manual: document.getElementById('manual').textContent,
        manualBoxHidden: document.getElementById('manualBox').hidden,
        handoffHidden: document.getElementById('handoffMsg').hidden,
        cmd: document.getElementById('cmd').value,
        cmdPlaceholder: document.getElementById('cmd').placeholder,
        user: document.getElementById('user').value,
        passType: document.getElementById('pass').type,
        go: document.getElementById('go').textContent,
        listRole: document.getElementById('list').getAttribute('role'),
        listName: document.getElementById('list').getAttribute('aria-label'),
        labels: Array.from(document.querySelectorAll('.step')).map((l) => l.textContent),
      }));
      assert.deepEqual(state, {
        lang: 'en',
        title: 'Velmora Setup Helper',
        ver: '',
        scan: 'Scan my network',
        manual: 'Enter IP manually',
        manualBoxHidden: true,
        handoffHidden: true,
        cmd: '',
        cmdPlaceholder: `/tool fetch url="https://${apiHost}/..." ...`,
        user: 'admin',
        passType: 'password',
        go: 'Configure router',
        listRole: 'radiogroup',
        listName: 'Routers found on your network',
        labels: ['1 \u00a0Find the router', '2 \u00a0Paste the setup command from Velmora', '3 \u00a0Router login'],
      });
      assert.equal(await hint(page), null);
      assert.equal(await message(page), null);
      // No pending command: no scan and no ping.
      assert.deepEqual(calls.map((c) => c.name), ['handoff']);
      assert.equal(count('discover'), 0);
    });
    const fetched = server.paths.slice(before).filter((p) => p !== '/favicon.ico');
    assert.deepEqual(fetched, ['/']);
  });

  it('takes a handed-over command, shows the notice and scans by itself', async () => {
    const replies = {
      handoff: { json: { command: COMMAND, verified: true } },
      discover: { json: { routers: [router({ identity: 'Office', board: 'hAP ax2', ipv4: '192.0.2.1', version: '7.14.2 (stable)' })] } },
    };
    await withPage(replies, async ({ page, count }) => {
      await page.waitForFunction(() => document.querySelectorAll('#list .router').length === 1);
      await scanDone(page);
      await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
      assert.equal(await page.inputValue('#cmd'), COMMAND);
      assert.equal(await page.isVisible('#handoffMsg'), true);
      assert.equal(await page.textContent('#handoffMsg'), 'Setup command received from your Velmora dashboard.');
      assert.equal(await page.isVisible('#handoffWarn'), false);
      assert.equal(await page.textContent('#ver'), 'v0.5.5');
      assert.equal(count('discover'), 1);
      assert.equal(count('ping'), 1);
      // One usable router: picked, and with a command in the box only the password is left.
      assert.equal((await rows(page))[0].checked, 'true');
      assert.equal(await hint(page), 'Found and selected your router. Enter its password below.');
      assert.equal(await focused(page), 'pass');
    });
  });

  for (const [what, verified] of [
    ['says it is not', { verified: false }],
    ['does not say', {}],
    ['says so in a text', { verified: 'true' }],
  ]) {
    it(`warns and waits when the hand-off ${what} from the dashboard`, async () => {
      await withPage({ handoff: { json: { command: COMMAND, ...verified } } }, async ({ page, calls }) => {
        await settle(page, calls);
        assert.equal(await page.inputValue('#cmd'), COMMAND);
        assert.equal(await page.isVisible('#handoffMsg'), false);
        assert.equal(await page.isVisible('#handoffWarn'), true);
        assert.deepEqual(await page.$eval('#handoffWarn', (el) => [el.className, el.textContent]), ['msg err',
          'This setup command did not come from your Velmora dashboard. Check that you copied it there yourself before you press Configure.']);
        // No scan, no ping, nothing picked, the message area untouched.
        assert.deepEqual(calls.map((c) => c.name), ['handoff']);
        assert.equal(await message(page), null);
        assert.equal(await page.textContent('#scan'), 'Scan my network');
      });
    });
  }

  for (const [what, handoff] of [
    ['an empty command', { json: { command: '' } }],
    ['an empty command marked unverified', { json: { command: '', verified: false } }],
    ['a reply without a command', { json: {} }],
    ['a reply that is not JSON', { text: 'Internal error', status: 500 }],
    ['a failed request', { abort: true }],
  ]) {
    it(`stays quiet on ${what}`, async () => {
      await withPage({ handoff }, async ({ page, calls, count }) => {
        await settle(page, calls);
        assert.equal(await page.inputValue('#cmd'), '');
        assert.equal(await page.isVisible('#handoffMsg'), false);
        assert.equal(await page.isVisible('#handoffWarn'), false);
        assert.equal(await message(page), null);
        assert.equal(count('discover'), 0);
        assert.equal(await page.textContent('#ver'), '');
      });
    });
  }
});

describe('scan', () => {
  it('shows busy labels and does not wait for the version badge', async () => {
    const ping = gate();
    const discover = gate();
    const replies = {
      ping: async () => { await ping.promise; return { json: { app: 'velmora-helper', version: 'v9.9.9' } }; },
      discover: async () => {
        await discover.promise;
        return { json: { routers: [router({ identity: 'A', ipv4: '192.0.2.1', version: '7.15' })] } };
      },
    };
    await withPage(replies, async ({ page, calls, count }) => {
      await settle(page, calls);
      await page.click('#scan');
      await page.waitForFunction(() => document.getElementById('scan').textContent === 'Scanning…');
      assert.equal(await page.isDisabled('#scan'), true);
      while (count('discover') === 0) await page.waitForTimeout(20);
      discover.open();
      // The list is drawn while the ping is still unanswered.
      await scanDone(page);
      assert.equal((await rows(page)).length, 1);
      assert.equal(await page.textContent('#ver'), '');
      ping.open();
      await page.waitForFunction(() => document.getElementById('ver').textContent === 'v9.9.9');
      // The discover request carries no body and no content type.
      const post = calls.find((c) => c.name === 'discover');
      assert.equal(post.method, 'POST');
      assert.equal(post.body, null);
      assert.equal(post.headers['content-type'], undefined);
    });
  });

  it('keeps the badge when the ping fails', async () => {
    const replies = { ping: { abort: true } };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [router({ identity: 'A', ipv4: '192.0.2.1' })]);
      await page.waitForTimeout(100);
      assert.equal(await page.textContent('#ver'), '');
      assert.equal(await message(page), null);
    });
  });

  it('reports a too-old router and selects nothing', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls, count }) => {
      await settle(page, calls);
      await scanWith(page, replies, [router({ identity: 'Garage', board: 'RB951', ipv4: '192.0.2.5', version: '6.49.10' })]);
      const [row] = await rows(page);
      assert.equal(row.old, true);
      assert.equal(row.disabled, 'true');
      assert.equal(row.checked, 'false');
      assert.equal(row.line, '192.0.2.5 · RouterOS 6.49.10 · needs update');
      assert.equal(await page.textContent('#list .warn'), 'needs update');
      assert.deepEqual(await message(page), { kind: 'err', text: UPDATE_6_49 });
      assert.equal(await hint(page), null);
      await page.click('#go');
      assert.deepEqual(await message(page), { kind: 'err', text: 'Pick a router or enter its IP address.' });
      assert.equal(count('configure'), 0);
    });
  });

  it('picks the one usable router beside a too-old one', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [
        router({ identity: 'Old', ipv4: '192.0.2.1', version: '7.12.1' }),
        router({ identity: 'New', ipv4: '192.0.2.2', version: '7.13' }),
      ]);
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.old, r.checked]),
          [['Old', true, 'false'], ['New', false, 'true']]);
      assert.equal(await hint(page), 'Found and selected your router. Enter its password below.');
      assert.equal(await message(page), null);
      // No command in the box yet: the focus stays where it was.
      assert.notEqual(await focused(page), 'pass');

      // Playwright treats aria-disabled as not clickable; a person can click it all the same.
      await page.click('#list .router >> nth=0', { force: true });
      assert.equal((await message(page)).text, UPDATE_6_49.replace('6.49.10', '7.12.1'));
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'true']);
      await page.click('#go');
      await configureDone(page);
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, '192.0.2.2');
    });
  });

  it('judges versions against 7.13', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      const versions = ['7.13beta2', '8.0', '', 'stable', '7.9', '7.1', '7.14.2 (stable)', '10.0', '6.49.10', '7.12.1'];
      await scanWith(page, replies, versions.map((version, i) => router({ identity: `r${i}`, ipv4: `192.0.2.${i + 1}`, version })));
      assert.deepEqual(Object.fromEntries((await rows(page)).map((r, i) => [versions[i], r.old])), {
        '7.13beta2': false, '8.0': false, '': false, stable: false, '7.9': true, '7.1': true,
        '7.14.2 (stable)': false, '10.0': false, '6.49.10': true, '7.12.1': true,
      });
      // Several usable rows: no automatic pick.
      assert.equal(await hint(page), 'Tap your router to select it.');
      assert.ok((await rows(page)).every((r) => r.checked === 'false'));
      // A missing version passes too.
      assert.equal(await page.evaluate(() => rosTooOld(undefined) || rosTooOld(null)), false);
    });
  });

  it('names a row by identity, then board, then "MikroTik", and shows the version only when known', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [
        router({ identity: 'Core', board: 'CCR2004', ipv4: '192.0.2.1', version: '7.16' }),
        router({ identity: '', board: 'hAP ac3', ipv4: '192.0.2.2', version: '' }),
        router({ ipv4: '192.0.2.3', version: '7.1' }),
        router({ ipv4: '192.0.2.4', version: '7.1' }),
      ]);
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.line, r.i]), [
        ['Core', '192.0.2.1 · RouterOS 7.16', '0'],
        ['hAP ac3', '192.0.2.2', '1'],
        ['MikroTik', '192.0.2.3 · RouterOS 7.1 · needs update', '2'],
        ['MikroTik', '192.0.2.4 · RouterOS 7.1 · needs update', '3'],
      ]);
      assert.equal(await hint(page), 'Tap your router to select it.');
    });
  });

  it('shows router texts literally and runs nothing from them', async () => {
    const identity = '<img src=x onerror="window.__pwned=1">';
    const ip = '192.0.2.1" onmouseover="window.__pwned=2" x=\'';
    const version = '6.1"><img src=y onerror=window.__pwned=3>';
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [
        router({ identity, ipv4: ip, version: '7.14<script>window.__pwned=4</script>' }),
        router({ identity: 'Tom & "Jerry\'s"', ipv4: '192.0.2.2', version }),
      ]);
      const [a, b] = await rows(page);
      assert.equal(a.name, identity);
      assert.equal(a.ip, ip);
      assert.equal(a.line, `${ip} · RouterOS 7.14<script>window.__pwned=4</script>`);
      assert.equal(b.name, 'Tom & "Jerry\'s"');
      assert.equal(b.version, version);
      await page.hover('#list .router >> nth=0');
      await page.click('#list .router >> nth=1', { force: true });
      assert.ok((await message(page)).text.startsWith(`This router runs RouterOS ${version}, but`));

      replies.configure = { json: { error: '<b>bad</b> & "worse"', kind: 'auth' } };
      await page.click('#list .router >> nth=0');
      await page.click('#go');
      await configureDone(page);
      assert.deepEqual(await message(page), { kind: 'err', text: '<b>bad</b> & "worse"' });
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, ip);

      assert.equal(await page.evaluate(() => document.querySelectorAll('#list *:not(.router, .dot, b, br, small, .warn), #msg b, img, script[src]').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
    assert.ok(!server.paths.includes('/x') && !server.paths.includes('/y'));
  });

  it('reports scan failures and an empty result', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [router({ identity: 'A', ipv4: '192.0.2.1' }), router({ identity: 'B', ipv4: '192.0.2.2' })]);

      // A helper error keeps the list and the hint.
      replies.discover = { status: 409, json: { error: 'Could not open the discovery port 5678 (address in use).' } };
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual(await message(page),
          { kind: 'err', text: 'Could not scan: Could not open the discovery port 5678 (address in use).' });
      assert.equal((await rows(page)).length, 2);
      assert.equal(await hint(page), 'Tap your router to select it.');

      replies.discover = { abort: true };
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual(await message(page), { kind: 'err', text: 'Could not scan: Failed to fetch' });

      replies.discover = { text: '<html>oops</html>' };
      await page.click('#scan');
      await scanDone(page);
      assert.match((await message(page)).text, /^Could not scan: .+/);

      await scanWith(page, replies, []);
      assert.deepEqual(await message(page), {
        kind: 'err',
        text: "No routers found. Make sure you are on the router's WiFi, or enter the IP manually.",
      });
      assert.equal((await rows(page)).length, 0);
      assert.equal(await hint(page), null);
    });
  });

  it('works with the keyboard alone', async () => {
    const replies = {
      discover: { json: { routers: [router({ identity: 'Old', ipv4: '192.0.2.1', version: '7.9' }),
        router({ identity: 'A', ipv4: '192.0.2.2', version: '7.15' }),
        router({ identity: 'B', ipv4: '192.0.2.3', version: '7.15' })] } },
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'scan');
      await page.keyboard.press('Enter');
      await scanDone(page);
      await page.focus('#manual');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.i), '0');
      await page.keyboard.press('Enter');
      assert.equal((await message(page)).text, UPDATE_6_49.replace('6.49.10', '7.9'));
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      await page.keyboard.press(' ');
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'false', 'true']);
      assert.equal(await hint(page), 'Router selected. Enter its password below, then press Configure router.');
      // Space picked the row and did not scroll the page or type anywhere.
      assert.equal(await page.evaluate(() => document.activeElement.dataset.i), '2');
      await page.keyboard.press('Enter');
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'false', 'true']);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'cmd');
    });
  });
});

describe('routers that cannot be reached', () => {
  const NO_ROUTERS = "No routers found. Make sure you are on the router's WiFi, or enter the IP manually.";
  const FIREWALL = ' If Windows asked whether to allow Velmora Setup Helper on the network, it needs to be ' +
      'allowed for the scan (you can still enter the IP manually).';
  const away = (fields, reason, pcNetworks) => ({ ...router(fields), reason, ...(pcNetworks && { pcNetworks }) });
  const unreachableRows = (page) => page.$$eval('#unreachable > *', (els) => els.map((el) => el.textContent));

  it('explains each one below the list in a row that cannot be picked', async () => {
    const replies = {
      discover: {
        json: {
          routers: [router({ identity: 'Garage', ipv4: '192.0.2.2', version: '7.15' })],
          unreachable: [
            away({ identity: 'Office', ipv4: '192.168.88.1' }, 'other-network', ['192.168.1.23/24']),
            away({ board: 'hAP ax2', ipv4: '10.1.2.3' }, 'other-network', ['192.0.2.9/24', '198.51.100.4/25', '203.0.113.7/26']),
            away({ identity: 'Attic', ipv4: '172.16.0.1' }, 'other-network', ['192.0.2.9/24', '198.51.100.4/25']),
            away({ identity: 'Shed', ipv4: '0.0.0.0', mac: 'AA:BB:CC:DD:EE:01' }, 'no-address'),
            away({ ipv4: '0.0.0.0' }, 'no-address'),
            away({ identity: 'Cellar', ipv4: '192.0.2.3', mac: 'AA:BB:CC:DD:EE:02' }, 'closed'),
            away({ identity: 'Loft', ipv4: '192.0.2.4' }, 'sleeping'),
          ],
          system: 'windows',
        },
      },
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual(await unreachableRows(page), [
        "Office (192.168.88.1) is on another network than this PC (192.168.1.23/24). Connect the PC to the router's LAN or WiFi, or give it an address in 192.168.88.x.",
        "hAP ax2 (10.1.2.3) is on another network than this PC (192.0.2.9/24, 198.51.100.4/25 and 203.0.113.7/26). Connect the PC to the router's LAN or WiFi, or give it an address in 10.1.2.x.",
        "Attic (172.16.0.1) is on another network than this PC (192.0.2.9/24 and 198.51.100.4/25). Connect the PC to the router's LAN or WiFi, or give it an address in 172.16.0.x.",
        'Shed has no IP address on this network; connect to it with WinBox by its MAC address (AA:BB:CC:DD:EE:01).',
        'MikroTik has no IP address on this network; connect to it with WinBox by its MAC address.',
        'Cellar (192.0.2.3) accepts no connection on the API or SSH port; turn one of them on in WinBox or WebFig under IP → Services.',
        'Loft (192.0.2.4) was found, but this PC cannot reach it.',
      ]);
      // The reachable router is still the one picked; no message, and no Windows advice when
      // the scan heard something.
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.checked]), [['Garage', 'true']]);
      assert.equal(await hint(page), 'Found and selected your router. Enter its password below.');
      assert.equal(await message(page), null);

      // Nothing about them offers to be picked: no radio, no tab stop, no focus.
      assert.deepEqual(await page.$eval('#unreachable', (box) => [box.getAttribute('role'),
        Array.from(box.querySelectorAll('*')).filter((el) => el.tabIndex >= 0 || el.hasAttribute('aria-checked') ||
            el.getAttribute('role') === 'radio').length]), ['list', 0]);
      await page.click('#unreachable > * >> nth=0');
      await page.click('#unreachable > * >> nth=5');
      assert.equal(await page.evaluate(() => {
        const row = document.querySelector('#unreachable > *');
        row.focus();
        for (const key of ['Enter', ' ']) row.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
        return document.activeElement === row;
      }), false);
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['true']);
      assert.equal(await message(page), null);
      // From the one row the next tab stop is the command box.
      await page.focus('#list .router');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'cmd');
      await page.click('#go');
      await configureDone(page);
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, '192.0.2.2');

      // A scan with none takes them away, and so does "Enter IP manually".
      replies.discover = { json: { routers: [router({ identity: 'Garage', ipv4: '192.0.2.2', version: '7.15' })], unreachable: [] } };
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual(await unreachableRows(page), []);
      assert.equal(await page.isVisible('#unreachable'), false);
      replies.discover = { json: { routers: [], unreachable: [away({ identity: 'Cellar', ipv4: '192.0.2.3' }, 'closed')] } };
      await page.click('#scan');
      await scanDone(page);
      assert.equal((await unreachableRows(page)).length, 1);
      await page.click('#manual');
      assert.deepEqual(await unreachableRows(page), []);
    });
  });

  it('replace "No routers found" when they are all that was heard', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [router({ identity: 'A', ipv4: '192.0.2.1' }), router({ identity: 'B', ipv4: '192.0.2.2' })]);
      replies.discover = { json: { routers: [], unreachable: [away({ identity: 'Office', ipv4: '192.0.2.3' }, 'closed')], system: 'windows' } };
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual(await rows(page), []);
      assert.equal(await hint(page), null);
      assert.equal(await message(page), null);
      assert.deepEqual(await unreachableRows(page),
          ['Office (192.0.2.3) accepts no connection on the API or SSH port; turn one of them on in WinBox or WebFig under IP → Services.']);

      // A failed scan keeps them, as it keeps the list.
      replies.discover = { abort: true };
      await page.click('#scan');
      await scanDone(page);
      assert.equal((await unreachableRows(page)).length, 1);
    });
  });

  for (const [system, text] of [
    ['windows', NO_ROUTERS + FIREWALL],
    ['linux', NO_ROUTERS],
    [undefined, NO_ROUTERS],
  ]) {
    it(`says "No routers found" for a scan that heard nothing on ${system}`, async () => {
      const replies = { discover: { json: { routers: [], unreachable: [], system } } };
      await withPage(replies, async ({ page, calls }) => {
        await settle(page, calls);
        await page.click('#scan');
        await scanDone(page);
        assert.deepEqual(await message(page), { kind: 'err', text });
        assert.equal(await page.isVisible('#unreachable'), false);
      });
    });
  }

  it('shows their texts literally and runs nothing from them', async () => {
    const identity = '<img src=x onerror="window.__pwned=1">';
    const ipv4 = '192.0.2.1"><img src=y onerror=window.__pwned=2>';
    const mac = "AA:BB'><script>window.__pwned=3</script>";
    const net = '192.0.2.9/24<svg onload=window.__pwned=4>';
    const replies = {
      discover: {
        json: {
          routers: [],
          unreachable: [
            away({ identity, ipv4 }, 'other-network', [net, '<b>x</b> & "y"']),
            away({ board: identity, ipv4, mac }, 'no-address'),
            away({ identity: 'Tom & "Jerry\'s"', ipv4 }, 'closed'),
          ],
        },
      },
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual(await unreachableRows(page), [
        `${identity} (${ipv4}) is on another network than this PC (${net} and <b>x</b> & "y"). Connect the PC to the router's LAN or WiFi, or give it an address in the router's network.`,
        `${identity} has no IP address on this network; connect to it with WinBox by its MAC address (${mac}).`,
        `Tom & "Jerry's" (${ipv4}) accepts no connection on the API or SSH port; turn one of them on in WinBox or WebFig under IP → Services.`,
      ]);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#unreachable *:not(.unreachable, .dot, b), #unreachable b b').length), 0);
      await page.hover('#unreachable > * >> nth=0');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
    assert.ok(!server.paths.includes('/x') && !server.paths.includes('/y'));
  });
});

describe('routers reached through their link-local address', () => {
  const LL = 'fe80::764d:28ff:fe91:d2f%eth0';
  const linkLocal = (fields, address, reason) => ({ ...router(fields), address, reason });

  it('offers them after the others, each with how it is reached, and configures by the address with its zone', async () => {
    const replies = {
      discover: {
        json: {
          routers: [router({ identity: 'Garage', ipv4: '192.0.2.2', version: '7.15' })],
          linkLocal: [
            { ...linkLocal({ identity: 'hAP', ipv4: '203.0.113.7', version: '7.15.3 (stable)' }, LL, 'other-network'),
              pcNetworks: ['192.0.2.9/24'] },
            linkLocal({ identity: 'Cellar', ipv4: '0.0.0.0', version: '7.16' }, 'fe80::2%12', 'no-address'),
            linkLocal({ identity: 'Loft', ipv4: '192.0.2.4' }, 'fe80::3%eth0', 'closed'),
            linkLocal({ identity: 'Barn', ipv4: '192.0.2.5' }, 'fe80::4%eth0', 'sleeping'),
            linkLocal({ identity: 'Old', ipv4: '0.0.0.0', version: '7.12.1' }, 'fe80::5%eth0', 'no-address'),
          ],
          unreachable: [],
        },
      },
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.ip, r.line, r.via, r.old, r.i]), [
        ['Garage', '192.0.2.2', '192.0.2.2 · RouterOS 7.15', null, false, '0'],
        ['hAP', LL, `${LL} · RouterOS 7.15.3 (stable)`,
          "Reached through its IPv6 link-local address; it has no address on this PC's network.", false, '1'],
        ['Cellar', 'fe80::2%12', 'fe80::2%12 · RouterOS 7.16',
          'Reached through its IPv6 link-local address; it has no IPv4 address.', false, '2'],
        ['Loft', 'fe80::3%eth0', 'fe80::3%eth0',
          'Reached through its IPv6 link-local address; its IPv4 address accepts no connection.', false, '3'],
        ['Barn', 'fe80::4%eth0', 'fe80::4%eth0', 'Reached through its IPv6 link-local address.', false, '4'],
        ['Old', 'fe80::5%eth0', 'fe80::5%eth0 · RouterOS 7.12.1 · needs update',
          'Reached through its IPv6 link-local address; it has no IPv4 address.', true, '5'],
      ]);
      assert.equal(await hint(page), 'Tap your router to select it.');
      assert.equal(await message(page), null);

      // Picked like any other: by a click, and by the keyboard from the row before it.
      await page.fill('#cmd', COMMAND);
      await page.click('#list .router >> nth=1');
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'true', 'false', 'false', 'false', 'false']);
      assert.equal(await focused(page), 'pass');
      await page.click('#go');
      await configureDone(page);
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, LL);
      await page.focus('#list .router >> nth=1');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), 'fe80::2%12');
      await page.keyboard.press(' ');
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'false', 'true', 'false', 'false', 'false']);
      assert.equal(await focused(page), 'pass');
      // Too old is too old, whichever way it is reached.
      await page.click('#list .router >> nth=5', { force: true });
      assert.equal((await message(page)).text, UPDATE_6_49.replace('6.49.10', '7.12.1'));
      assert.equal((await rows(page))[5].checked, 'false');
    });
  });

  it('picks the one usable router when it is reached only that way, with no "No routers found"', async () => {
    const replies = {
      discover: {
        json: {
          routers: [],
          linkLocal: [linkLocal({ identity: 'hAP', ipv4: '0.0.0.0', version: '7.15.3' }, LL, 'no-address')],
          unreachable: [],
          system: 'windows',
        },
      },
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#scan');
      await scanDone(page);
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.checked]), [['hAP', 'true']]);
      assert.equal(await hint(page), 'Found and selected your router. Enter its password below.');
      assert.equal(await message(page), null);
      await page.click('#go');
      await configureDone(page);
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, LL);
    });
  });

  it('shows their texts literally and runs nothing from them', async () => {
    const address = 'fe80::1%eth0" onmouseover="window.__pwned=1" x=\'';
    const identity = '<img src=x onerror="window.__pwned=2">';
    const replies = {
      discover: {
        json: {
          routers: [],
          linkLocal: [
            linkLocal({ identity, ipv4: '0.0.0.0' }, address, '<b>other</b>'),
            linkLocal({ identity: 'B', ipv4: '0.0.0.0' }, 'fe80::2%eth0', '__proto__'),
          ],
        },
      },
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#scan');
      await scanDone(page);
      const [a, b] = await rows(page);
      assert.deepEqual([a.name, a.ip, a.line, a.via], [identity, address, address, 'Reached through its IPv6 link-local address.']);
      assert.equal(b.via, 'Reached through its IPv6 link-local address.');
      await page.hover('#list .router >> nth=0');
      await page.click('#list .router >> nth=0');
      await page.click('#go');
      await configureDone(page);
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, address);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#list *:not(.router, .dot, b, br, small)').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
    assert.ok(!server.paths.includes('/x'));
  });
});

describe('configure', () => {
  it('sends the picked router, "admin" for a cleared user, the password as typed and the trimmed command', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [router({ identity: 'A', ipv4: '192.0.2.7', version: '7.15' })]);
      await page.fill('#cmd', `  \n${COMMAND}\n `);
      await page.fill('#user', '   ');
      await page.fill('#pass', '  pa ss  ');
      await page.click('#go');
      await configureDone(page);
      const post = calls.find((c) => c.name === 'configure');
      assert.equal(post.method, 'POST');
      assert.equal(post.headers['content-type'], 'application/json');
      assert.equal(post.body, JSON.stringify({ host: '192.0.2.7', username: 'admin', password: '  pa ss  ', command: COMMAND }));
      assert.deepEqual(await message(page), { kind: 'ok', text: `Done${DONE_TAIL}` });
    });
  });

  it('uses a typed address after "Enter IP manually", and a picked row over it', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await scanWith(page, replies, [router({ identity: 'A', ipv4: '192.0.2.7', version: '7.15' })]);
      await page.click('#manual');
      assert.equal(await page.isVisible('#host'), true);
      assert.equal((await rows(page)).length, 0);
      assert.equal(await hint(page), null);

      await page.click('#go');
      assert.deepEqual(await message(page), { kind: 'err', text: 'Pick a router or enter its IP address.' });
      assert.equal(await page.isDisabled('#go'), false);
      assert.equal(calls.filter((c) => c.name === 'configure').length, 0);

      await page.fill('#host', '  192.0.2.9 ');
      await page.fill('#user', ' bob ');
      await page.click('#go');
      await configureDone(page);
      await scanWith(page, replies, [router({ identity: 'A', ipv4: '192.0.2.7', version: '7.15' })]);
      await page.click('#go');
      await configureDone(page);
      const sent = calls.filter((c) => c.name === 'configure').map((c) => JSON.parse(c.body));
      assert.deepEqual(sent.map((b) => [b.host, b.username]), [['192.0.2.9', 'bob'], ['192.0.2.7', 'bob']]);
      assert.equal(await page.inputValue('#host'), '  192.0.2.9 ');
    });
  });

  it('shows the reply as the helper gave it', async () => {
    const replies = {};
    const release = gate();
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#manual');
      await page.fill('#host', '192.0.2.9');

      // Busy while the request runs.
      replies.configure = async () => { await release.promise; return { json: { ok: true, via: 'api' } }; };
      await page.click('#go');
      await page.waitForFunction(() => document.getElementById('go').textContent === 'Configuring…');
      assert.equal(await page.isDisabled('#go'), true);
      release.open();
      await configureDone(page);

      const cases = [
        [{ json: { ok: true, via: 'ssh' } }, { kind: 'ok', text: `Done (over SSH)${DONE_TAIL}` }],
        [{ json: { ok: true, via: 'api' } }, { kind: 'ok', text: `Done${DONE_TAIL}` }],
        [{ json: { ok: true, via: 'telnet' } }, { kind: 'ok', text: `Done${DONE_TAIL}` }],
        [{ status: 400, json: { error: 'Wrong username or password for the router.', kind: 'auth' } },
          { kind: 'err', text: 'Wrong username or password for the router.' }],
        [{ status: 400, json: { error: "That doesn't look like a Velmora setup command. Copy the whole line from the dashboard." } },
          { kind: 'err', text: "That doesn't look like a Velmora setup command. Copy the whole line from the dashboard." }],
        [{ status: 400, json: { kind: 'error' } }, null],
        [{ json: { ok: 'yes', error: '' } }, null],
        [{ abort: true }, { kind: 'err', text: 'Could not reach the helper: Failed to fetch' }],
      ];
      for (const [reply, shown] of cases) {
        replies.configure = reply;
        await page.click('#go');
        await configureDone(page);
        assert.deepEqual(await message(page), shown, JSON.stringify(reply));
      }

      replies.configure = { text: 'Bad Gateway', status: 502 };
      await page.click('#go');
      await configureDone(page);
      const shown = await message(page);
      assert.equal(shown.kind, 'err');
      assert.match(shown.text, /^Could not reach the helper: .+/);
    });
  });
});

describe('look', () => {
  for (const [scheme, ink, surface, bg] of [
    ['light', 'rgb(18, 22, 31)', 'rgb(255, 255, 255)', 'rgb(247, 249, 252)'],
    ['dark', 'rgb(232, 237, 245)', 'rgb(26, 32, 44)', 'rgb(18, 22, 31)'],
  ]) {
    it(`uses the ${scheme} colours`, async () => {
      const replies = { ping: { json: { app: 'velmora-helper', version: 'v0.5.5' } } };
      await withPage(replies, async ({ page, calls }) => {
        await settle(page, calls);
        await scanWith(page, replies, [router({ identity: 'A', ipv4: '192.0.2.1', version: '7.15' })]);
        await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
        const look = await page.evaluate(() => {
          const style = (sel) => getComputedStyle(document.querySelector(sel));
          return {
            ink: style('body').color,
            bg: style('body').backgroundColor,
            surface: style('.card').backgroundColor,
            badge: [style('#ver').backgroundColor, style('#ver').color],
            picked: style('.router[aria-checked="true"]').borderTopColor,
            width: document.querySelector('main').getBoundingClientRect().width,
          };
        });
        assert.deepEqual(look, {
          ink, bg, surface,
          badge: ['rgb(238, 241, 246)', 'rgb(91, 100, 114)'],
          picked: 'rgb(1, 88, 251)',
          width: 560,
        });
      }, { colorScheme: scheme, viewport: { width: 900, height: 800 } });
    });
  }
});

describe('accessibility', () => {
  for (const scheme of ['light', 'dark']) {
    it(`has no axe violations in the ${scheme} scheme`, async () => {
      const found = [];
      const check = async (page, state) => {
        // A button fading back in after its request is drawn lighter until the fade ends.
        await page.waitForFunction(() => document.getAnimations().length === 0);
        for (const v of await axeViolations(page)) found.push(`[${state}] ${v}`);
      };
      const replies = {
        discover: {
          json: {
            routers: [
              router({ identity: 'Office', board: 'hAP ax2', ipv4: '192.0.2.1', version: '7.16.2 (stable)' }),
              router({ identity: 'Garage', ipv4: '192.0.2.2', version: '6.49.10' }),
            ],
            linkLocal: [
              { ...router({ identity: 'Shed', ipv4: '203.0.113.7', version: '7.15.3 (stable)' }),
                address: 'fe80::764d:28ff:fe91:d2f%eth0', reason: 'other-network', pcNetworks: ['192.0.2.9/24'] },
            ],
            unreachable: [
              { ...router({ identity: 'Attic', ipv4: '192.168.88.1', mac: 'AA:BB:CC:DD:EE:01' }),
                reason: 'other-network', pcNetworks: ['192.0.2.9/24'] },
            ],
            system: 'linux',
          },
        },
        configure: { status: 400, json: { error: 'Wrong username or password for the router.', kind: 'auth' } },
      };
      await withPage(replies, async ({ page, calls }) => {
        await settle(page, calls);
        await check(page, 'as loaded');
        await page.click('#scan');
        await scanDone(page);
        await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
        await page.click('#list .router >> nth=2');  // the one reached by link-local
        await check(page, 'scanned');
        await page.click('#go');
        await configureDone(page);
        assert.equal((await message(page)).kind, 'err');
        await check(page, 'error message');
        replies.configure = { json: { ok: true, via: 'ssh' } };
        await page.click('#go');
        await configureDone(page);
        assert.equal((await message(page)).kind, 'ok');
        await check(page, 'success message');
      }, { colorScheme: scheme });
      await withPage({ handoff: { json: { command: COMMAND, verified: false } } }, async ({ page, calls }) => {
        await settle(page, calls);
        await check(page, 'hand-off warning');
      }, { colorScheme: scheme });
      assert.equal(found.length, 0, `axe found:\n${found.join('\n')}`);
    });
  }
});
