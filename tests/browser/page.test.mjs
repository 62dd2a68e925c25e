// The setup page in Chromium, served from disk, with the helper's /api/* replies played by
// the test. The whole-binary run with a real scan and configure is in e2e.test.mjs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import {
  apiHost, axeViolations, configureDone, fakeApi, focused, gate, hint, launchBrowser, message, pageFile, router,
  messageMore, rowNote, rows, scanDone, startPageServer,
} from './harness.mjs';

const COMMAND = '/tool fetch url="https://api.velmora.example/v1/setup/9f2c1e" dst-path=velmora.rsc; /import velmora.rsc';
const DONE_TAIL = '. The router is configured — go back to Velmora and it should show as connected within a minute.';
// The explanation beside a too-old row, which names it.
const tooOld = (name, version) => `${name} runs RouterOS ${version}, but Velmora needs 7.13 or newer. In WinBox or ` +
    'WebFig open System > Packages > Check For Updates and install the update. The router reboots, then scan again.';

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
      // No pending command: no scan and no ping; the status first, to show a setup that runs.
      assert.deepEqual(calls.map((c) => c.name).slice(0, 2), ['status', 'handoff']);
      assert.deepEqual(calls.slice(2).filter((c) => c.name !== 'status'), []);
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
        assert.deepEqual(calls.map((c) => c.name).filter((n) => n !== 'status'), ['handoff']);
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
      // Explained beside its row, by name, and tied to it for screen readers.
      assert.deepEqual(await rowNote(page), { i: '0', text: tooOld('Garage', '6.49.10') });
      assert.equal(await page.$eval('#list .router', (el) => document.getElementById(el.getAttribute('aria-describedby')).textContent),
          tooOld('Garage', '6.49.10'));
      assert.equal(await message(page), null);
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

      // Playwright treats aria-disabled as not clickable; a person can click it all the same. The
      // earlier pick goes: Configure must not set up a router the owner no longer sees picked.
      await page.click('#list .router >> nth=0', { force: true });
      assert.deepEqual(await rowNote(page), { i: '0', text: tooOld('Old', '7.12.1') });
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'false']);
      await page.click('#go');
      assert.deepEqual(await message(page), { kind: 'err', text: 'Pick a router or enter its IP address.' });
      // Picking another router takes the explanation and the message away.
      await page.click('#list .router >> nth=1');
      assert.equal(await rowNote(page), null);
      assert.equal(await message(page), null);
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
      assert.equal((await rowNote(page)).text, tooOld('Tom & "Jerry\'s"', version));

      replies.configure = { json: { error: '<b>bad</b> & "worse"', kind: 'auth' } };
      await page.click('#list .router >> nth=0');
      await page.click('#go');
      await configureDone(page);
      assert.deepEqual(await message(page), { kind: 'err', text: '<b>bad</b> & "worse"' });
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, ip);

      assert.equal(await page.evaluate(() => document.querySelectorAll('#list *:not(.router, .dot, b, br, small, .warn, .note, .board), #msg b, img, script[src]').length), 0);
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
        text: "No routers found. Connect this PC to the router with a network cable, or join the router's WiFi, then scan again.",
      });
      // The factory address, one click away: typed in, ready for the password.
      assert.deepEqual(await messageMore(page), {
        lines: ['A new router, or one reset to its factory settings, answers at 192.168.88.1.'], copy: false,
      });
      assert.equal(await page.evaluate(() => document.activeElement.matches('#msg > .msg')), true);
      await page.click('#msg button');
      assert.equal(await page.inputValue('#host'), '192.168.88.1');
      assert.equal(await page.isVisible('#host'), true);
      assert.equal(await message(page), null);
      assert.equal(await focused(page), 'pass');
      assert.equal((await rows(page)).length, 0);
      assert.equal(await hint(page), null);
    });
  });

  it('works with the keyboard alone: one tab stop for the routers, arrows move the pick', async () => {
    const replies = {
      discover: { json: { routers: [router({ identity: 'Old', ipv4: '192.0.2.1', version: '7.9' }),
        router({ identity: 'A', ipv4: '192.0.2.2', version: '7.15' }),
        router({ identity: 'B', ipv4: '192.0.2.3', version: '7.15' })] } },
    };
    const at = (page) => page.evaluate(() => document.activeElement.dataset.i ?? document.activeElement.id);
    const checked = async (page) => (await rows(page)).map((r) => r.checked);
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'scan');
      // Scan by Enter: the focus goes to the first row, not to the page.
      await page.keyboard.press('Enter');
      await scanDone(page);
      assert.equal(await at(page), '0');
      assert.deepEqual((await rows(page)).map((r) => r.tab), [0, -1, -1]);
      await page.keyboard.press('Enter');
      assert.equal((await rowNote(page)).text, tooOld('Old', '7.9'));

      for (const [key, focus, picked] of [
        ['ArrowDown', '1', ['false', 'true', 'false']],
        ['ArrowRight', '2', ['false', 'false', 'true']],
        ['ArrowDown', '0', ['false', 'false', 'false']],  // wraps round onto the too-old row
        ['ArrowUp', '2', ['false', 'false', 'true']],
        ['ArrowLeft', '1', ['false', 'true', 'false']],
      ]) {
        await page.keyboard.press(key);
        assert.equal(await at(page), focus, key);
        assert.deepEqual(await checked(page), picked, key);
      }
      assert.equal(await rowNote(page), null);
      assert.equal(await hint(page), 'Router selected. Enter its password below, then press Configure router.');
      assert.deepEqual((await rows(page)).map((r) => r.tab), [-1, 0, -1]);
      // Tab leaves the group, Shift+Tab comes back to the picked row; Space picks and scrolls nothing.
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'cmd');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await at(page), '1');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press(' ');
      assert.deepEqual(await checked(page), ['false', 'false', 'true']);
      assert.equal(await page.evaluate(() => window.scrollY), 0);
    });
  });
});

describe('scan as it goes', () => {
  const A = router({ identity: 'Alpha', ipv4: '192.0.2.1', version: '7.15', mac: '02:00:00:00:00:01' });
  const B = router({ identity: 'Bravo', ipv4: '192.0.2.2', version: '7.15', mac: '02:00:00:00:00:02' });
  const C = router({ identity: 'Charlie', ipv4: '192.0.2.3', version: '7.15', mac: '02:00:00:00:00:03' });
  const FAR = { ...router({ identity: 'Far', ipv4: '203.0.113.7', version: '7.15' }), reason: 'other-network', pcNetworks: ['192.0.2.9/24'] };

  // Runs `body` with the page's event stream answered by the test: `stream()` resolves with the
  // EventWriter of the next stream the page opens.
  async function withStream(replies, body, options) {
    const opened = [];
    let waiting = null;
    server.events = (writer) => {
      opened.push(writer);
      waiting?.(writer);
      waiting = null;
    };
    const stream = () => new Promise((resolve) => {
      const ready = opened.shift();
      if (ready) resolve(ready);
      else waiting = resolve;
    });
    try {
      await withPage(replies, (args) => body({ ...args, stream }), options);
    } finally {
      server.events = null;
    }
  }

  const eventStreams = () => server.paths.filter((p) => p === '/api/discover/events').length;
  const names = async (page) => (await rows(page)).map((r) => r.name);

  it('draws rows as they come, then the reply in its order, and opens the stream once', async () => {
    await withStream({}, async ({ page, calls, count, stream }) => {
      await settle(page, calls);
      const before = eventStreams();
      await page.click('#scan');
      const events = await stream();
      // The browser would open the stream again this soon after it ends, were it not closed.
      events.res.write('retry: 100\n\n');
      events.router('routers', B);
      events.router('unreachable', FAR);
      await page.waitForFunction(() => document.querySelectorAll('#list .router').length === 1);
      assert.equal(await page.textContent('#scan'), 'Scanning…');
      assert.equal(await page.textContent('#scanStatus'), 'Looking for routers on your network… 1 router found so far.');
      assert.equal(await page.locator('#unreachable .unreachable').count(), 1);
      events.router('routers', A);
      await page.waitForFunction(() => document.querySelectorAll('#list .router').length === 2);
      // Each row goes below those already there.
      assert.deepEqual(await names(page), ['Bravo', 'Alpha']);
      assert.deepEqual(await axeViolations(page), []);

      // The final reply decides the order and the fields.
      events.done({ routers: [A, { ...B, identity: 'Bravo 2' }], linkLocal: [], unreachable: [FAR], system: 'linux' });
      await scanDone(page);
      assert.deepEqual(await names(page), ['Alpha', 'Bravo 2']);
      assert.equal(await page.textContent('#scanStatus'), '2 routers found.');
      assert.equal(await page.locator('#unreachable .unreachable').count(), 1);
      await page.waitForTimeout(600);
      assert.equal(eventStreams() - before, 1, 'the stream was opened again');
      assert.equal(count('discover'), 0);
    });
  });

  it('tells the count at most once a second, not each row', async () => {
    await withStream({}, async ({ page, calls, stream }) => {
      await settle(page, calls);
      await page.evaluate(() => {
        window.told = [];
        new MutationObserver(() => window.told.push(document.getElementById('scanStatus').textContent))
            .observe(document.getElementById('scanStatus'), { childList: true, characterData: true, subtree: true });
      });
      await page.click('#scan');
      const events = await stream();
      for (let i = 1; i <= 20; i++) events.router('routers', router({ identity: `R${i}`, ipv4: `192.0.2.${i}`, version: '7.15' }));
      await page.waitForFunction(() => document.getElementById('scanStatus').textContent.includes('20 routers found so far'));
      const told = await page.evaluate(() => window.told.filter((t) => t.includes('so far')));
      assert.ok(told.length <= 2, told.join('\n'));
      events.done({ routers: [], linkLocal: [], unreachable: [], system: 'linux' });
      await scanDone(page);
    });
  });

  it('keeps a pick made during the scan, and moves no row under the pointer', async () => {
    await withStream({}, async ({ page, calls, stream }) => {
      await settle(page, calls);
      await page.click('#scan');
      const events = await stream();
      events.router('routers', A);
      events.router('routers', B);
      await page.waitForFunction(() => document.querySelectorAll('#list .router').length === 2);
      // Two rows: nothing is picked for the owner while more may come.
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'false']);
      await page.click('#list .router >> nth=1');
      events.router('routers', C);
      await page.waitForFunction(() => document.querySelectorAll('#list .router').length === 3);
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.checked, r.tab]),
          [['Alpha', 'false', -1], ['Bravo', 'true', 0], ['Charlie', 'false', -1]]);

      events.done({ routers: [C, B, A], linkLocal: [], unreachable: [], system: 'linux' });
      await scanDone(page);
      // The pointer is still on Bravo: the rows wait for it to leave.
      assert.deepEqual(await names(page), ['Alpha', 'Bravo', 'Charlie']);
      assert.equal(await page.textContent('#scanStatus'), '3 routers found.');
      await page.mouse.move(5, 5);
      await page.waitForFunction(() => document.querySelector('#list .router b').textContent === 'Charlie');
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.checked, r.tab]),
          [['Charlie', 'false', -1], ['Bravo', 'true', 0], ['Alpha', 'false', -1]]);
      assert.equal(await hint(page), 'Router selected. Enter its password below, then press Configure router.');
    });
  });

  it('keeps the focus on the row it was on when the reply redraws them', async () => {
    await withStream({}, async ({ page, calls, stream }) => {
      await settle(page, calls);
      await page.click('#scan');
      const events = await stream();
      events.router('routers', A);
      events.router('routers', B);
      await page.waitForFunction(() => document.querySelectorAll('#list .router').length === 2);
      await page.focus('#list .router >> nth=0');
      await page.keyboard.press('ArrowDown');
      events.done({ routers: [B, A], linkLocal: [], unreachable: [], system: 'linux' });
      await scanDone(page);
      assert.deepEqual(await names(page), ['Bravo', 'Alpha']);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), B.ipv4);
      assert.equal((await rows(page))[0].checked, 'true');
    });
  });

  // How the scan ends when the stream is not there or breaks: before any event the page asks
  // with POST (an older helper, a browser without EventSource, a refused stream); after one it
  // says so and keeps what it found; a scan that could not run says why.
  for (const { name, without, end, post, rowsLeft, said } of [
    { name: 'a browser without EventSource', without: true, post: 1, rowsLeft: ['Alpha'] },
    { name: 'a helper without the stream', end: null, post: 1, rowsLeft: ['Alpha'] },
    { name: 'a stream that breaks at once', end: (e) => e.drop(), post: 1, rowsLeft: ['Alpha'] },
    {
      name: 'a stream that breaks after a row', end: (e) => { e.router('routers', B); setTimeout(() => e.drop(), 300); },
      post: 0, rowsLeft: ['Bravo'],
      said: 'Could not scan: the helper stopped answering before the scan ended. Check that its window is still open, then scan again.',
    },
    {
      name: 'a scan that could not run', end: (e) => e.failed('Could not open the discovery port (UDP 5678).'),
      post: 0, rowsLeft: [], said: 'Could not scan: Could not open the discovery port (UDP 5678).',
    },
  ]) {
    it(`ends ${name}`, async () => {
      const replies = { discover: { json: { routers: [A], linkLocal: [], unreachable: [], system: 'linux' } } };
      const options = without ? {} : undefined;
      const run = async ({ page, calls, count, stream }) => {
        if (without) await page.evaluate(() => { delete window.EventSource; });
        await settle(page, calls);
        await page.click('#scan');
        if (end) end(await stream());
        await scanDone(page);
        assert.equal(count('discover'), post);
        assert.deepEqual(await names(page), rowsLeft);
        assert.deepEqual(await message(page), said ? { kind: 'err', text: said } : null);
      };
      if (end === undefined || end === null) {
        const opened = eventStreams();
        await withPage(replies, (args) => run({ ...args, stream: null }), options);
        // Without EventSource the page does not try the stream at all.
        if (without) assert.equal(eventStreams(), opened);
      } else {
        await withStream(replies, run);
      }
    });
  }
});

describe('routers that cannot be reached', () => {
  const NO_ROUTERS = "No routers found. Connect this PC to the router with a network cable, or join the router's WiFi, then scan again.";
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
            linkLocal({ identity: 'Cellar', ipv4: '0.0.0.0', version: '7.16', mac: '74:4D:28:91:0D:2F' }, 'fe80::2%12', 'no-address'),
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
      // Shown as "IPv6 link-local", the address without its zone (this PC's interface, which
      // means nothing to the owner) on the line of the MAC.
      assert.deepEqual((await rows(page)).map((r) => [r.name, r.ip, r.line, r.mac, r.via, r.old, r.i]), [
        ['Garage', '192.0.2.2', '192.0.2.2 · RouterOS 7.15', null, null, false, '0'],
        ['hAP', LL, 'IPv6 link-local · RouterOS 7.15.3 (stable)', 'fe80::764d:28ff:fe91:d2f',
          "Reached through its IPv6 link-local address; it has no address on this PC's network.", false, '1'],
        ['Cellar', 'fe80::2%12', 'IPv6 link-local · RouterOS 7.16', 'fe80::2 · 74:4D:28:91:0D:2F',
          'Reached through its IPv6 link-local address; it has no IPv4 address.', false, '2'],
        ['Loft', 'fe80::3%eth0', 'IPv6 link-local', 'fe80::3',
          'Reached through its IPv6 link-local address; its IPv4 address accepts no connection.', false, '3'],
        ['Barn', 'fe80::4%eth0', 'IPv6 link-local', 'fe80::4', 'Reached through its IPv6 link-local address.', false, '4'],
        ['Old', 'fe80::5%eth0', 'IPv6 link-local · RouterOS 7.12.1 · needs update', 'fe80::5',
          'Reached through its IPv6 link-local address; it has no IPv4 address.', true, '5'],
      ]);
      assert.equal(await page.$eval('#list .router >> nth=1', (el) => el.querySelector('.line span').title),
          'fe80::764d:28ff:fe91:d2f');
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
      await page.fill('#cmd', COMMAND);
      await page.focus('#list .router >> nth=1');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.ip), 'fe80::2%12');
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['false', 'false', 'true', 'false', 'false', 'false']);
      // The arrow keeps the focus in the group; Space on the pick goes on to the password.
      await page.keyboard.press(' ');
      assert.equal(await focused(page), 'pass');
      // Too old is too old, whichever way it is reached.
      await page.click('#list .router >> nth=5', { force: true });
      assert.equal((await rowNote(page)).text, tooOld('Old', '7.12.1'));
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
      assert.deepEqual([a.name, a.ip, a.line, a.mac, a.via],
          [identity, address, 'IPv6 link-local', 'fe80::1', 'Reached through its IPv6 link-local address.']);
      assert.equal(b.via, 'Reached through its IPv6 link-local address.');
      await page.hover('#list .router >> nth=0');
      await page.click('#list .router >> nth=0');
      await page.click('#go');
      await configureDone(page);
      assert.equal(JSON.parse(calls.find((c) => c.name === 'configure').body).host, address);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#list *:not(.router, .dot, b, br, small, .line > span[title])').length), 0);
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
      await page.fill('#cmd', COMMAND);
      await page.click('#go');
      await configureDone(page);
      const sent = calls.filter((c) => c.name === 'configure').map((c) => JSON.parse(c.body));
      assert.deepEqual(sent.map((b) => [b.host, b.username]), [['192.0.2.9', 'bob'], ['192.0.2.7', 'bob']]);
      assert.equal(await page.inputValue('#host'), '  192.0.2.9 ');
    });
  });

  const USABLE = 'You can correct this and press Configure again with the same command.';
  const USED_UP = 'This setup command is used up: generate a new one in Velmora and paste it above.';
  const SPENT = 'The setup command is used up now. To set up another router, generate a new one in Velmora.';

  it('shows each reply, and what the command in the box can still do', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#manual');
      await page.fill('#host', '192.0.2.9');
      const kept = () => page.evaluate(() => sessionStorage.getItem('velmora.command'));

      // [reply, message, further lines, Copy details, the command kept in the box]
      const cases = [
        [{ json: { ok: true, via: 'ssh' } }, { kind: 'ok', text: `Done (over SSH)${DONE_TAIL}` }, [SPENT], false, false],
        [{ json: { ok: true, via: 'api' } }, { kind: 'ok', text: `Done${DONE_TAIL}` }, [SPENT], false, false],
        [{ json: { ok: true, via: 'telnet' } }, { kind: 'ok', text: `Done${DONE_TAIL}` }, [SPENT], false, false],
        [{ json: { ok: true, via: 'api', warning: 'The script is still stored on the router as velmora-setup.' } },
          { kind: 'ok', text: `Done${DONE_TAIL}` }, ['The script is still stored on the router as velmora-setup.', SPENT], false, false],
        [{ status: 400, json: { error: 'Wrong username or password for the router.', kind: 'auth', commandUsable: true } },
          { kind: 'err', text: 'Wrong username or password for the router.' }, [USABLE], true, true],
        [{ status: 400, json: { error: 'The router did not run the script.', kind: 'command', commandUsable: false } },
          { kind: 'err', text: 'The router did not run the script.' }, [USED_UP], true, false],
        [{ status: 409, json: { error: 'This setup command is being used already.', kind: 'busy', commandUsable: true } },
          { kind: 'err', text: 'This setup command is being used already.' }, [USABLE], true, true],
        // Without "commandUsable" the page says nothing about the command, and keeps it.
        [{ status: 400, json: { error: 'Wrong username or password for the router.', kind: 'auth' } },
          { kind: 'err', text: 'Wrong username or password for the router.' }, [], true, true],
        [{ status: 400, json: { kind: 'error' } },
          { kind: 'err', text: 'The setup did not finish, and the helper gave no reason.' }, [], true, true],
        [{ json: { ok: 'yes', error: '' } },
          { kind: 'err', text: 'The setup did not finish, and the helper gave no reason.' }, [], true, true],
        [{ abort: true }, { kind: 'err', text: 'Could not reach the helper: Failed to fetch' }, [], false, true],
      ];
      for (const [reply, shown, lines, copy, keeps] of cases) {
        const what = JSON.stringify(reply);
        replies.configure = reply;
        await page.fill('#cmd', COMMAND);
        await page.press('#cmd', 'End');  // a typed command is kept like a handed-over one
        assert.equal(await kept(), COMMAND, what);
        await page.click('#go');
        await configureDone(page);
        assert.deepEqual(await message(page), shown, what);
        assert.deepEqual(await messageMore(page), { lines, copy }, what);
        assert.equal(await page.inputValue('#cmd'), keeps ? COMMAND : '', what);
        assert.equal(await kept(), keeps ? COMMAND : null, what);
        // A used-up command: Configure waits for a new one.
        assert.equal(await page.isDisabled('#go'), !keeps, what);
        // The focus is on the result, for the keyboard and for screen readers.
        assert.equal(await page.evaluate(() => document.activeElement.matches('#msg > .msg')), true, what);
        assert.equal(await page.title(), shown.kind === 'ok' ? 'Done – Velmora Setup Helper' :
            reply.abort ? 'Velmora Setup Helper' : 'Setup failed – Velmora Setup Helper', what);
      }
      // Pasting a new command brings Configure back.
      await page.fill('#cmd', '');
      await page.fill('#cmd', COMMAND);
      assert.equal(await page.isDisabled('#go'), false);

      replies.configure = { text: 'Bad Gateway', status: 502 };
      await page.click('#go');
      await configureDone(page);
      const shown = await message(page);
      assert.equal(shown.kind, 'err');
      assert.match(shown.text, /^Could not reach the helper: .+/);
    });
  });

  it('shows the running setup: seconds, route, a locked page and the tab title', async () => {
    const release = gate();
    let routes = [];
    const replies = {
      discover: { json: { routers: [router({ identity: 'Office', board: 'hAP ax2', ipv4: '192.0.2.7', version: '7.15' }),
        router({ identity: 'Garage', ipv4: '192.0.2.8', version: '7.15' })] } },
      configure: async () => { await release.promise; return { json: { ok: true, via: 'ssh' } }; },
      status: () => ({ json: { version: 'v0.5.5', system: 'linux',
        ...(routes.length && { running: { host: '192.0.2.7', startedAt: Date.now(), seconds: 0, routes } }) } }),
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#scan');
      await scanDone(page);
      await page.click('#list .router >> nth=0');
      await page.fill('#cmd', COMMAND);
      await page.click('#go');
      await page.waitForFunction(() => !document.getElementById('progress').hidden);
      assert.equal(await page.textContent('#progressText'), 'Setting up Office (192.0.2.7)…');
      assert.equal(await page.$eval('#progressText', (el) => el.getAttribute('role')), 'status');
      assert.match(await page.textContent('#progress'), /This can take up to a minute\. Keep this page and the helper's window open/);
      // Nothing can start another setup or change this one's inputs.
      for (const id of ['scan', 'manual', 'cmd', 'user', 'pass', 'showPass', 'go']) {
        assert.equal(await page.isDisabled(`#${id}`), true, id);
      }
      await page.click('#list .router >> nth=1', { force: true });
      assert.deepEqual((await rows(page)).map((r) => r.checked), ['true', 'false']);

      // The route once the helper says it, and the seconds counting.
      routes = ['api'];
      await page.waitForFunction(() => document.getElementById('progressText').textContent.endsWith('through the API…'));
      routes = ['api', 'ssh'];
      await page.waitForFunction(() => document.getElementById('progressText').textContent ===
          'Setting up Office (192.0.2.7) through SSH…', null, { timeout: 10000 });
      await page.waitForFunction(() => Number(document.getElementById('elapsed').textContent) >= 2, null, { timeout: 10000 });
      assert.match(await page.title(), /^Configuring… [2-9] s – Velmora Setup Helper$/);

      routes = [];
      release.open();
      await configureDone(page);
      assert.equal((await message(page)).text, `Done (over SSH)${DONE_TAIL}`);
      assert.equal(await page.isVisible('#progress'), false);
      assert.equal(await page.isDisabled('#scan'), false);
    });
  });

  it('shows a setup that another tab runs, starts none of its own meanwhile, then shows how it ended', async () => {
    let state = { running: { host: '192.0.2.7', startedAt: Date.now() - 12000, seconds: 12, routes: ['api'] } };
    const replies = {
      handoff: { json: { command: COMMAND, verified: true } },
      status: () => ({ json: { version: 'v0.5.5', system: 'windows', ...state } }),
    };
    await withPage(replies, async ({ page, calls, count }) => {
      await settle(page, calls);
      await page.waitForFunction(() => !document.getElementById('progress').hidden);
      assert.equal(await page.textContent('#progressText'),
          'Setting up 192.0.2.7 through the API… (started in another tab or before this page was opened)');
      assert.ok(Number(await page.textContent('#elapsed')) >= 12);
      // The hand-off fills the box but starts no scan, and Configure waits.
      assert.equal(await page.inputValue('#cmd'), COMMAND);
      assert.equal(count('discover'), 0);
      assert.equal(await page.isDisabled('#go'), true);
      // Not even a submit that goes round the disabled button.
      await page.evaluate(() => document.getElementById('setup').requestSubmit());
      assert.equal(count('configure'), 0);

      state = { last: { host: '192.0.2.7', startedAt: Date.now() - 20000, endedAt: Date.now(), routes: ['api'], status: 400,
        reply: { error: 'Wrong username or password for the router.', kind: 'auth', commandUsable: true } } };
      await page.waitForFunction(() => document.getElementById('progress').hidden, null, { timeout: 10000 });
      assert.deepEqual(await message(page), { kind: 'err', text: 'Wrong username or password for the router.' });
      const more = await messageMore(page);
      assert.match(more.lines[0], /^The setup of 192\.0\.2\.7 ended at .+\.$/);
      assert.deepEqual(more.lines.slice(1), [USABLE]);
      assert.equal(more.copy, true);
      // Not this tab's setup: its command stays, and Configure is free again.
      assert.equal(await page.inputValue('#cmd'), COMMAND);
      assert.equal(await page.isDisabled('#go'), false);
      // Shown once: later reads of the same result change nothing.
      await page.click('#msg button');
      await page.waitForTimeout(2500);
      assert.match(await page.textContent('#msg'), /Copied/);
    }, { permissions: ['clipboard-read', 'clipboard-write'] });
  });

  it('copies a report for support with no password and no setup link', async () => {
    const TOKEN = '9f2c1e';
    const replies = {
      discover: { json: { routers: [router({ identity: 'Office', board: 'hAP ax2', ipv4: '192.0.2.7', version: '7.16.2 (stable)' })],
        system: 'windows' } },
      configure: { status: 400, json: {
        error: `Get "https://api.velmora.example/v1/setup/${TOKEN}": Could not resolve host`, kind: 'error', commandUsable: true } },
    };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      await page.click('#scan');
      await scanDone(page);
      await page.fill('#cmd', COMMAND);
      await page.fill('#pass', 'label-pass-123');
      await page.click('#go');
      await configureDone(page);
      await page.click('text=Copy details');
      await page.waitForFunction(() => /Copied/.test(document.getElementById('msg').textContent));
      const text = await page.evaluate(() => navigator.clipboard.readText());
      const lines = text.trimEnd().split('\n');
      assert.deepEqual(lines.slice(0, 1).concat(lines.slice(2, -1)), [
        'Velmora Setup Helper v0.5.5',
        'Router: 192.0.2.7 (Office, hAP ax2, RouterOS 7.16.2 (stable))',
        'Route tried: none reached',
        'Result: failed (HTTP 400)',
        'Message: Get "(setup link)": Could not resolve host',
        'Kind: error',
        'Setup command still usable: yes',
      ]);
      assert.match(lines[1], /^System: linux; browser: Mozilla\/5\.0 .+/);  // the helper's own word
      assert.match(lines.at(-1), /^Time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.ok(!text.includes('label-pass-123') && !text.includes(TOKEN) && !text.includes('velmora.example'), text);
    }, { permissions: ['clipboard-read', 'clipboard-write'] });
  });

  it('keeps the command across a reload of its tab, and in no cookie, local storage or address', async () => {
    const replies = { handoff: { json: { command: COMMAND, verified: false } } };
    await withPage(replies, async ({ page, calls }) => {
      await settle(page, calls);
      replies.handoff = { json: { command: '' } };  // given out once
      await page.reload();
      await page.waitForFunction(() => document.getElementById('cmd').value !== '');
      assert.equal(await page.inputValue('#cmd'), COMMAND);
      assert.deepEqual(await page.evaluate(() => [localStorage.length, document.cookie, location.href.includes('fetch')]),
          [0, '', false]);
    });
  });

  it('works where the browser blocks site data, keeping nothing', async () => {
    const replies = { handoff: { json: { command: COMMAND, verified: true } },
      discover: { json: { routers: [router({ identity: 'A', ipv4: '192.0.2.7', version: '7.15' })] } } };
    const context = await browser.newContext();
    context.setDefaultTimeout(5000);
    // As Chromium does with "Block all cookies": any use of sessionStorage throws.
    await context.addInitScript(() => Object.defineProperty(window, 'sessionStorage', {
      get() { throw new DOMException('The operation is insecure.', 'SecurityError'); },
    }));
    try {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await fakeApi(page, replies);
      await page.goto(server.url);
      await page.waitForFunction(() => document.querySelectorAll('#list .router').length === 1);
      await scanDone(page);
      await page.click('#go');
      await configureDone(page);
      assert.equal((await message(page)).kind, 'ok');
      assert.equal(await page.inputValue('#cmd'), '');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('takes Enter in any field as Configure, and shows the password on request', async () => {
    const replies = {};
    await withPage(replies, async ({ page, calls, count }) => {
      await settle(page, calls);
      await page.click('#manual');
      await page.fill('#host', '192.0.2.9');
      let sent = 0;
      for (const id of ['host', 'user', 'pass', 'cmd']) {
        await page.fill('#cmd', COMMAND);
        await page.press(`#${id}`, 'Enter');
        await configureDone(page);
        assert.equal(count('configure'), ++sent, id);
      }
      // Shift+Enter in the command box is a line break, not a submit.
      await page.fill('#cmd', COMMAND);
      await page.press('#cmd', 'Shift+Enter');
      assert.equal(count('configure'), sent);

      await page.fill('#pass', 'Xk7-hard-to-read');
      assert.deepEqual(await page.$eval('#showPass', (b) => [b.tagName, b.type, b.textContent, b.getAttribute('aria-label'), b.getAttribute('aria-controls')]),
          ['BUTTON', 'button', 'Show', 'Show password', 'pass']);
      await page.click('#showPass');
      assert.equal(await page.getAttribute('#pass', 'type'), 'text');
      assert.deepEqual(await page.$eval('#showPass', (b) => [b.textContent, b.getAttribute('aria-label')]), ['Hide', 'Hide password']);
      await page.keyboard.press('Space');
      assert.equal(await page.getAttribute('#pass', 'type'), 'password');
      assert.equal(count('configure'), sent);
      assert.match(await page.textContent('.card:nth-of-type(3) .hint'), /password printed on the router's label/);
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
  for (const [scheme, options] of [
    ['light', { colorScheme: 'light' }],
    ['dark', { colorScheme: 'dark' }],
    ['forced colours', { colorScheme: 'dark', forcedColors: 'active' }],
  ]) {
    it(`has no axe violations in the ${scheme} scheme`, async () => {
      const found = [];
      const check = async (page, state) => {
        // A button fading back in after its request is drawn lighter until the fade ends; the
        // spinner of a running setup turns for as long as it runs.
        await page.waitForFunction(() => document.getAnimations().every((a) => a.animationName === 'spin'));
        for (const v of await axeViolations(page)) found.push(`[${state}] ${v}`);
      };
      const release = gate();
      const replies = {
        discover: {
          json: {
            routers: [
              router({ identity: 'Office', board: 'hAP ax2', ipv4: '192.0.2.1', version: '7.16.2 (stable)', mac: '74:4D:28:91:0D:2F' }),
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
        configure: async () => {
          await release.promise;
          return { status: 400, json: { error: 'Wrong username or password for the router.', kind: 'auth', commandUsable: true } };
        },
      };
      await withPage(replies, async ({ page, calls }) => {
        await settle(page, calls);
        await check(page, 'as loaded');
        await page.click('#scan');
        await scanDone(page);
        await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
        await page.click('#list .router >> nth=1', { force: true });
        await check(page, 'too old');
        await page.click('#list .router >> nth=2');  // the one reached by link-local
        await page.fill('#pass', 'secret');
        await page.click('#showPass');
        await check(page, 'scanned, password shown');
        if (scheme === 'forced colours') {
          // The picked row keeps a frame that forced colours do not take away.
          assert.deepEqual(await page.$eval('#list .router[aria-checked="true"]', (el) =>
            [getComputedStyle(el).outlineStyle, getComputedStyle(el).outlineWidth]), ['solid', '3px']);
          assert.equal(await page.$eval('#list .router[aria-checked="false"]', (el) => getComputedStyle(el).outlineStyle), 'none');
        }
        await page.fill('#cmd', COMMAND);
        await page.click('#go');
        await page.waitForFunction(() => !document.getElementById('progress').hidden);
        await check(page, 'running');
        release.open();
        await configureDone(page);
        assert.equal((await message(page)).kind, 'err');
        await check(page, 'error message with Copy details');
        replies.configure = { json: { ok: true, via: 'ssh', warning: 'The script is still stored on the router.' } };
        await page.click('#go');
        await configureDone(page);
        assert.equal((await message(page)).kind, 'ok');
        await check(page, 'success message');
        replies.discover = { json: { routers: [] } };
        await page.click('#scan');
        await scanDone(page);
        await check(page, 'nothing found');
      }, options);
      await withPage({ handoff: { json: { command: COMMAND, verified: false } } }, async ({ page, calls }) => {
        await settle(page, calls);
        await check(page, 'hand-off warning');
      }, options);
      assert.equal(found.length, 0, `axe found:\n${found.join('\n')}`);
    });
  }

  it('speaks through live regions, and gives the steps as headings', async () => {
    await withPage({}, async ({ page, calls }) => {
      await settle(page, calls);
      assert.deepEqual(await page.evaluate(() => ({
        scan: document.getElementById('scanStatus').getAttribute('role'),
        progress: document.getElementById('progressText').getAttribute('role'),
        msg: document.getElementById('msg').getAttribute('aria-live'),
        headings: Array.from(document.querySelectorAll('h2')).map((h) => h.textContent),
      })), {
        scan: 'status', progress: 'status', msg: 'polite',
        headings: ['1 \u00a0Find the router', '2 \u00a0Paste the setup command from Velmora', '3 \u00a0Router login'],
      });
    });
  });
});
