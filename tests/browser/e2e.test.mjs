// The whole road in a real browser against the real helper binary: the dashboard's hand-off,
// the scan that finds a router, its password, Configure, and the script arriving on the router,
// through the API and, for a router whose API is off, through SSH.
// Everything runs in two private network namespaces made here, joined by a veth pair on
// 192.0.2.0/24: "pc" holds the helper and Chromium; "lan" holds velmora-fake-router instances
// and the service's script download (fake_service.mjs). Nothing is sent on the machine's own
// network.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import {
  chromiumPath, configureDone, focused, hint, launchBrowser, message, messageMore, pageText, rows, scanDone,
} from './harness.mjs';

const repo = fileURLToPath(new URL('../../', import.meta.url));
const helper = process.env.VELMORA_HELPER || path.join(repo, 'build/release/velmora-helper');
const fakeRouter = process.env.VELMORA_FAKE_ROUTER || path.join(path.dirname(helper), 'velmora-fake-router');
// The Windows program runs under Wine, with a wineserver of its own in the pc namespace.
const helperArgv = helper.endsWith('.exe') ? [path.join(repo, 'tests/e2e/wine-run'), helper] : [helper];

const PC = '192.0.2.1';
const SERVICE = '192.0.2.254';  // also the pc's gateway
const API_ROUTER = '192.0.2.10';
const SSH_ROUTER = '192.0.2.11';
const CLOSED_ROUTER = '192.0.2.12';
// A router that takes its time to run the script: a setup long enough to reload the page in.
const SLOW_ROUTER = '192.0.2.13';
// A router whose name WinBox stored in the PC's code page (Windows-1252), not in UTF-8.
const CODE_PAGE_ROUTER = '192.0.2.14';
// A router on another network than the pc's, reached only through its link-local address.
const FAR_ROUTER = '203.0.113.7';
const TOKEN = 'Q7tK2mX9pL4vB8nR3cW6yZ1aD5fG0hJ2kS7uE4iO9wT3qY6x';
const COMMAND = `/tool fetch url="http://${SERVICE}:8080/api/v1/public/router-setup/${TOKEN}.rsc" ` +
    'dst-path=velmora.rsc; /import velmora.rsc';
const SCRIPT = '/interface wireguard add name=velmora listen-port=13231 \\\r\n' +
    '    private-key="placeholder"\r\n:put "Velmora tunnel is up"\r\n';
const PASSWORD = ' secret with spaces ';
// One of the dashboard's origins in every build: the hand-off trusts a navigation from it.
const DASHBOARD = 'http://localhost:3000/routers';
const DONE_TAIL = '. The router is configured — go back to Velmora and it should show as connected within a minute.';

function whyNot() {
  if (process.getuid?.() !== 0) return 'needs root to make network namespaces';
  for (const f of [helper, fakeRouter]) {
    if (!existsSync(f)) return `${f} is missing: build the release preset, or set VELMORA_HELPER`;
  }
  return null;
}

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Starts `argv` inside namespace `ns` and resolves once `ready(line)` holds for a line of its
// output. `child.lines` collects every line; `child.stop()` ends it and resolves when it has
// exited, so that all it printed on the way out is in `lines`.
function startIn(ns, argv, env, ready) {
  const child = spawn('ip', ['netns', 'exec', ns, ...argv], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  child.lines = [];
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return exited;
  };
  return new Promise((resolve, reject) => {
    let rest = '';
    child.stdout.on('data', (data) => {
      rest += data;
      const parts = rest.split('\n');
      rest = parts.pop();
      for (const line of parts) {
        child.lines.push(line);
        if (ready(line)) resolve(child);
      }
    });
    exited.then((code) => reject(new Error(`${argv[0]} ended early (${code}): ${child.lines.join('\n')}`)));
  });
}

// As velmora-fake-router prints the words it was sent.
const printable = (s) => s.replace(/\r/g, '\\r').replace(/\n/g, '\\n');

const skip = whyNot();

describe('the real helper in a private network', { skip: skip ?? false }, () => {
  const tag = `vp${process.pid % 100000}`;
  const pcNs = `${tag}-pc`;
  const lanNs = `${tag}-lan`;
  let work;
  let service;
  let helperProcess;
  let browser;
  const routers = {};

  const startRouter = (address, ...flags) => startIn(lanNs,
      [fakeRouter, '--address', address, '--password', PASSWORD, ...flags], process.env,
      (line) => line.startsWith('velmora-fake-router on'));

  before(async () => {
    ip('netns', 'add', pcNs);
    ip('netns', 'add', lanNs);
    ip('link', 'add', `${tag}a`, 'type', 'veth', 'peer', 'name', `${tag}b`);
    ip('link', 'set', `${tag}a`, 'netns', pcNs);
    ip('link', 'set', `${tag}b`, 'netns', lanNs);
    for (const [ns, dev, addresses, linkLocal] of [[pcNs, `${tag}a`, [PC], 'fe80::1'],
      [lanNs, `${tag}b`, [SERVICE, API_ROUTER, SSH_ROUTER, CLOSED_ROUTER, FAR_ROUTER, SLOW_ROUTER, CODE_PAGE_ROUTER], 'fe80::2']]) {
      ip('-n', ns, 'link', 'set', 'lo', 'up');
      for (const a of addresses) ip('-n', ns, 'addr', 'add', `${a}/24`, 'dev', dev);
      ip('-n', ns, 'addr', 'add', `${linkLocal}/64`, 'dev', dev, 'nodad');
      ip('-n', ns, 'link', 'set', dev, 'up');
    }
    // The limited broadcast needs a route out of the pc.
    ip('-n', pcNs, 'route', 'add', 'default', 'via', SERVICE);

    work = mkdtempSync(path.join(tmpdir(), 'velmora-page-e2e-'));
    // The helper opens the browser at start; here that opener does nothing.
    writeFileSync(path.join(work, 'xdg-open'), '#!/bin/sh\nexit 0\n');
    chmodSync(path.join(work, 'xdg-open'), 0o755);
    // Chromium runs in the pc namespace, where the helper's loopback is.
    const chromium = path.join(work, 'chromium-in-pc');
    writeFileSync(chromium, `#!/bin/sh\nexec ip netns exec ${pcNs} ${chromiumPath()} "$@"\n`);
    chmodSync(chromium, 0o755);

    service = await startIn(lanNs, [process.execPath, fileURLToPath(new URL('fake_service.mjs', import.meta.url)),
      SERVICE, '8080', SCRIPT], process.env, (line) => line === '{"ready":true}');
    routers.api = await startRouter(API_ROUTER, '--identity', 'Office', '--board', 'hAP ax2',
        '--version', '7.16.2 (stable)', '--ssh-off');
    helperProcess = await startIn(pcNs, helperArgv,
        { ...process.env, PATH: `${work}:${process.env.PATH}`, VELMORA_SETUP_HOST: SERVICE, no_proxy: '*' },
        (line) => line.includes('http://127.0.0.1:19792'));
    browser = await launchBrowser(chromium);
  });

  after(async () => {
    await browser?.close();
    await helperProcess?.stop();
    await service?.stop();
    for (const r of Object.values(routers)) await r.stop();
    for (const ns of [pcNs, lanNs]) {
      try { ip('netns', 'del', ns); } catch { /* never made */ }
    }
    if (work) rmSync(work, { recursive: true, force: true });
  });

  let page;
  let errors = [];

  it('takes the hand-off, finds the router and delivers the script over the API', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    page = await context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));

    // The dashboard sends the browser to /setup; the helper keeps the command and redirects.
    await page.goto(`http://127.0.0.1:19792/setup?cmd=${encodeURIComponent(COMMAND)}`, { referer: DASHBOARD });
    assert.equal(page.url(), 'http://127.0.0.1:19792/');
    const served = await page.evaluate(() => fetch('/').then((r) => r.text()));
    assert.ok(served === pageText(), 'the helper serves page.html as built (is the binary current?)');

    // The page collects the command and scans by itself; the one router is picked.
    await page.waitForFunction(() => document.querySelectorAll('#list .router').length > 0);
    await scanDone(page);
    assert.equal(await page.inputValue('#cmd'), COMMAND);
    assert.equal(await page.isVisible('#handoffMsg'), true);
    await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
    assert.equal(await page.textContent('#ver'), 'v0.5.5');
    assert.deepEqual((await rows(page)).map((r) => [r.name, r.line, r.checked]),
        [['Office', `${API_ROUTER} · RouterOS 7.16.2 (stable)`, 'true']]);
    assert.equal(await hint(page), 'Found and selected your router. Enter its password below.');
    assert.equal(await focused(page), 'pass');

    await page.keyboard.type(PASSWORD);
    await page.click('#go');
    await configureDone(page);
    assert.deepEqual(await message(page), { kind: 'ok', text: `Done${DONE_TAIL}` });

    assert.deepEqual(service.lines.slice(1).map((l) => JSON.parse(l)), [
      { method: 'GET', url: `/api/v1/public/router-setup/${TOKEN}.rsc`, accept: 'text/plain' },
    ]);
    const sent = await routers.api.stop().then(() => routers.api.lines);
    assert.ok(sent.includes(`api: /login =name=admin =password=${PASSWORD}`), sent.join('\n'));
    assert.ok(sent.includes(`api: /system/script/add =name=velmora-setup =source=${printable(SCRIPT)}`), sent.join('\n'));
    assert.ok(sent.includes('api: /system/script/run =number=velmora-setup'), sent.join('\n'));
  });

  it('falls back to SSH for a router picked from several', async (t) => {
    if (!page) {
      t.skip('runs on the page of the case before');
      return;
    }
    // The hand-off was given out once.
    assert.deepEqual(await page.evaluate(() => fetch('/api/handoff').then((r) => r.json())), { command: '', verified: false });

    routers.api = await startRouter(API_ROUTER, '--identity', 'Office', '--version', '7.16.2 (stable)');
    routers.ssh = await startRouter(SSH_ROUTER, '--identity', 'Garage', '--board', 'hEX',
        '--version', '7.15', '--mac', '02:00:00:00:00:11', '--api-off');
    await page.click('#scan');
    await page.waitForFunction(() => document.getElementById('scan').textContent === 'Scanning…');
    await scanDone(page);
    const found = await rows(page);
    assert.deepEqual(found.map((r) => r.name).sort(), ['Garage', 'Office']);
    assert.equal(await hint(page), 'Tap your router to select it.');

    await page.click(`#list .router[data-ip="${SSH_ROUTER}"]`);
    // The command of the first setup is used up: Configure waits for a new one.
    assert.equal(await page.inputValue('#cmd'), '');
    assert.equal(await page.isDisabled('#go'), true);
    await page.fill('#cmd', COMMAND);
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('go').textContent === 'Configuring…');
    await configureDone(page);
    assert.deepEqual(await message(page), { kind: 'ok', text: `Done (over SSH)${DONE_TAIL}` });

    const sent = await routers.ssh.stop().then(() => routers.ssh.lines);
    // The script was typed into the router's shell (the first connection is the scan's probe).
    assert.ok(sent.some((l) => l.startsWith('ssh: typed "/interface wireguard add name=velmora') &&
        l.includes(':put "Velmora tunnel is up"')), sent.join('\n'));
    assert.deepEqual(errors, []);
  });

  it('warns about a hand-off that another site started, and explains a router it cannot reach', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    const other = await context.newPage();
    other.on('pageerror', (e) => errors.push(e.message));
    // A link on any page, or a typed address: no dashboard origin comes with it.
    await other.goto(`http://127.0.0.1:19792/setup?cmd=${encodeURIComponent(COMMAND)}`);
    assert.equal(other.url(), 'http://127.0.0.1:19792/');
    await other.waitForFunction(() => !document.getElementById('handoffWarn').hidden);
    assert.equal(await other.inputValue('#cmd'), COMMAND);
    assert.equal(await other.isVisible('#handoffMsg'), false);
    // A scan would have asked for the version first.
    await other.waitForTimeout(500);
    assert.equal(await other.textContent('#ver'), '');
    assert.deepEqual(await rows(other), []);

    // Scanned by hand: a router with both API and SSH off is heard but cannot be picked.
    routers.closed = await startRouter(CLOSED_ROUTER, '--identity', 'Cellar', '--mac', '02:00:00:00:00:12',
        '--api-off', '--ssh-off');
    await other.click('#scan');
    await other.waitForFunction(() => document.getElementById('scan').textContent === 'Scanning…');
    await scanDone(other);
    assert.deepEqual((await rows(other)).map((r) => [r.name, r.checked]), [['Office', 'true']]);
    assert.deepEqual(await other.$$eval('#unreachable > *', (els) => els.map((el) => el.textContent)), [
      `Cellar (${CLOSED_ROUTER}) accepts no connection on the API or SSH port; turn one of them on in WinBox or WebFig under IP → Services.`,
    ]);
    assert.equal(await message(other), null);
    await context.close();
    assert.deepEqual(errors, []);
  });

  it('offers a router that only its link-local address reaches, and delivers the script there', async () => {
    routers.far = await startRouter(FAR_ROUTER, '--identity', 'Shed', '--mac', '02:00:00:00:00:13',
        '--ipv6', `fe80::2%${tag}b`, '--ssh-off');
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    const far = await context.newPage();
    far.on('pageerror', (e) => errors.push(e.message));
    await far.goto('http://127.0.0.1:19792/');
    await far.click('#scan');
    await far.waitForFunction(() => document.getElementById('scan').textContent === 'Scanning…');
    await scanDone(far);
    // The zone is the pc's interface: its name on Linux, its index on Windows.
    const index = execFileSync('ip', ['-n', pcNs, '-o', 'link', 'show', `${tag}a`]).toString().split(':')[0];
    const address = `fe80::2%${helper.endsWith('.exe') ? index : `${tag}a`}`;
    assert.deepEqual((await rows(far)).map((r) => [r.name, r.ip, r.via]), [
      ['Office', API_ROUTER, null],
      ['Shed', address, "Reached through its IPv6 link-local address; it has no address on this PC's network."],
    ]);
    assert.deepEqual(await far.$$eval('#unreachable > *', (els) => els.map((el) => el.textContent)), [
      `Cellar (${CLOSED_ROUTER}) accepts no connection on the API or SSH port; turn one of them on in WinBox or WebFig under IP → Services.`,
    ]);

    await far.click('#list .router >> nth=1');
    await far.fill('#cmd', COMMAND);
    await far.fill('#pass', PASSWORD);
    await far.click('#go');
    await configureDone(far);
    assert.deepEqual(await message(far), { kind: 'ok', text: `Done${DONE_TAIL}` });
    const sent = await routers.far.stop().then(() => routers.far.lines);
    assert.ok(sent.includes(`api: /login =name=admin =password=${PASSWORD}`), sent.join('\n'));
    assert.ok(sent.includes('api: /system/script/run =number=velmora-setup'), sent.join('\n'));
    await context.close();
    assert.deepEqual(errors, []);
  });

  it('draws the routers before the scan ends, keeps a pick made meanwhile, and scans by POST without EventSource', async () => {
    routers.ssh = await startRouter(SSH_ROUTER, '--identity', 'Garage', '--board', 'hEX',
        '--version', '7.15', '--mac', '02:00:00:00:00:11', '--api-off');
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    const live = await context.newPage();
    live.on('pageerror', (e) => errors.push(e.message));
    const asked = [];
    live.on('request', (r) => { if (r.url().includes('/api/discover')) asked.push(`${r.method()} ${new URL(r.url()).pathname}`); });
    await live.goto('http://127.0.0.1:19792/');

    // The routers that IPv4 reaches answer within the listen: their rows come while it goes on.
    await live.click('#scan');
    await live.waitForFunction((ip) => document.getElementById('scan').textContent === 'Scanning…' &&
        document.querySelector(`#list .router[data-ip="${ip}"]`), SSH_ROUTER);
    assert.match(await live.textContent('#scanStatus'), /^Looking for routers on your network… \d routers? found so far\.$/);
    await live.click(`#list .router[data-ip="${SSH_ROUTER}"]`);
    assert.equal(await live.textContent('#scan'), 'Scanning…', 'the scan ended before the pick');
    await scanDone(live);
    assert.deepEqual((await rows(live)).filter((r) => r.checked === 'true').map((r) => r.ip), [SSH_ROUTER]);
    assert.ok((await rows(live)).length >= 2);
    assert.equal(await hint(live), 'Router selected. Enter its password below, then press Configure router.');
    assert.match(await live.textContent('#scanStatus'), /^\d routers found\.$/);
    // The stream was closed after its final event, not opened again.
    await live.waitForTimeout(4000);
    assert.deepEqual(asked, ['GET /api/discover/events']);

    // A browser without EventSource asks with POST and gets the same list. The rows take the
    // final reply's order once the pointer has left the list.
    await live.mouse.move(0, 0);
    const streamed = (await rows(live)).map((r) => r.ip);
    await live.evaluate(() => { delete window.EventSource; });
    await live.click('#scan');
    await scanDone(live);
    assert.deepEqual(asked, ['GET /api/discover/events', 'POST /api/discover']);
    assert.deepEqual((await rows(live)).map((r) => r.ip), streamed);
    assert.equal(await hint(live), 'Tap your router to select it.');
    await context.close();
    await routers.ssh.stop();
    assert.deepEqual(errors, []);
  });

  it('shows a running setup in a second tab and after a reload, then its result; success clears the command', async () => {
    routers.slow = await startRouter(SLOW_ROUTER, '--identity', 'Loft', '--board', 'hEX S', '--mac', '02:00:00:00:00:14',
        '--version', '7.16', '--ssh-off', '--api-late', '3:8000');
    const downloads = service.lines.length;
    const first = await browser.newContext();
    const second = await browser.newContext();
    for (const c of [first, second]) c.setDefaultTimeout(20000);
    const a = await first.newPage();
    const b = await second.newPage();
    for (const p of [a, b]) p.on('pageerror', (e) => errors.push(e.message));

    await a.goto('http://127.0.0.1:19792/');
    await a.click('#scan');
    await a.waitForFunction(() => document.getElementById('scan').textContent === 'Scanning…');
    assert.match(await a.textContent('#scanStatus'), /^Looking for routers on your network… /);
    await scanDone(a);
    // Each row tells the routers apart: model and MAC as the router announced them.
    const loft = (await rows(a)).find((r) => r.ip === SLOW_ROUTER);
    assert.deepEqual([loft.name, loft.board, loft.line, loft.mac], ['Loft', 'hEX S', `${SLOW_ROUTER} · RouterOS 7.16`, '02:00:00:00:00:14']);
    assert.match(await a.textContent('#scanStatus'), /^\d+ routers found\.$/);

    await a.click(`#list .router[data-ip="${SLOW_ROUTER}"]`);
    await a.fill('#cmd', COMMAND);
    await a.fill('#pass', PASSWORD);
    await a.press('#pass', 'Enter');
    await a.waitForFunction(() => document.getElementById('progressText').textContent === 'Setting up Loft (192.0.2.13) through the API…');
    await a.waitForFunction(() => Number(document.getElementById('elapsed').textContent) >= 2);
    assert.match(await a.title(), /^Configuring… \d+ s – Velmora Setup Helper$/);

    // The status as the helper serves it: for the page alone, without the password or the link.
    const status = await a.evaluate(async () => {
      const r = await fetch('/api/status');
      return { cors: r.headers.get('access-control-allow-origin'), text: await r.text() };
    });
    assert.equal(status.cors, null);
    const running = JSON.parse(status.text).running;
    assert.deepEqual([running.host, running.routes], [SLOW_ROUTER, ['api']]);
    assert.ok(!status.text.includes(PASSWORD) && !status.text.includes(TOKEN), status.text);

    // A second tab shows it, and starts nothing of its own.
    await b.goto('http://127.0.0.1:19792/');
    await b.waitForFunction(() => !document.getElementById('progress').hidden);
    assert.equal(await b.textContent('#progressText'),
        'Setting up 192.0.2.13 through the API… (started in another tab or before this page was opened)');
    assert.equal(await b.isDisabled('#go'), true);
    assert.equal(await b.isDisabled('#scan'), true);

    // A reload of the first tab shows it as its own, with the command back in the box.
    await a.reload();
    await a.waitForFunction(() => !document.getElementById('progress').hidden);
    assert.equal(await a.textContent('#progressText'), 'Setting up 192.0.2.13 through the API…');
    assert.equal(await a.inputValue('#cmd'), COMMAND);

    // Then its result in both; the first tab's command is used up.
    await a.waitForFunction(() => document.getElementById('progress').hidden, null, { timeout: 30000 });
    assert.deepEqual(await message(a), { kind: 'ok', text: `Done${DONE_TAIL}` });
    assert.match((await messageMore(a)).lines[0], /^The setup of 192\.0\.2\.13 ended at /);
    assert.equal(await a.inputValue('#cmd'), '');
    assert.equal(await a.isDisabled('#go'), true);
    assert.equal(await a.evaluate(() => sessionStorage.length), 0);
    await b.waitForFunction(() => document.getElementById('progress').hidden, null, { timeout: 10000 });
    assert.deepEqual(await message(b), { kind: 'ok', text: `Done${DONE_TAIL}` });

    assert.equal(service.lines.length - downloads, 1, 'one download');
    const sent = await routers.slow.stop().then(() => routers.slow.lines);
    assert.equal(sent.filter((l) => l === 'api: /system/script/run =number=velmora-setup').length, 1, sent.join('\n'));
    await first.close();
    await second.close();
    assert.deepEqual(errors, []);
  });

  it('reports a failure with details to copy that hold no password and no setup link', async () => {
    const context = await browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
    context.setDefaultTimeout(20000);
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto('http://127.0.0.1:19792/');
    await page.click('#manual');
    await page.fill('#host', API_ROUTER);
    await page.fill('#cmd', COMMAND);
    await page.fill('#pass', 'not-the-password');
    await page.press('#host', 'Enter');
    await configureDone(page);
    assert.deepEqual(await message(page), { kind: 'err', text: 'Wrong username or password for the router.' });
    assert.equal(await page.evaluate(() => document.activeElement.matches('#msg > .msg')), true);
    await page.click('text=Copy details');
    await page.waitForFunction(() => /Copied/.test(document.getElementById('msg').textContent));
    const text = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(text, /^Velmora Setup Helper v0\.5\.5\nSystem: (linux|windows); browser: .+\nRouter: 192\.0\.2\.10\n/);
    assert.match(text, /\nRoute tried: API\nResult: failed \(HTTP 400\)\nMessage: Wrong username or password for the router\.\nKind: auth\n/);
    for (const secret of ['not-the-password', PASSWORD.trim(), TOKEN]) assert.ok(!text.includes(secret), text);
    await context.close();
    assert.deepEqual(errors, []);
  });

  it('says so when the setup script could not be removed from the router', async () => {
    await routers.api.stop();
    routers.api = await startRouter(API_ROUTER, '--identity', 'Office', '--api-trap-remove', 'failure: not allowed');
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    const kept = await context.newPage();
    kept.on('pageerror', (e) => errors.push(e.message));
    await kept.goto('http://127.0.0.1:19792/');
    await kept.click('#manual');
    await kept.fill('#host', API_ROUTER);
    await kept.fill('#cmd', COMMAND);
    await kept.fill('#pass', PASSWORD);
    await kept.click('#go');
    await configureDone(kept);
    assert.deepEqual(await message(kept), { kind: 'ok', text: `Done${DONE_TAIL}` });
    assert.equal((await messageMore(kept)).lines[0],
        'The setup script may still be stored on the router as "velmora-setup": ' +
        'in WinBox open System → Scripts and remove it there.');
    await context.close();
    assert.deepEqual(errors, []);
  });

  it("shows a router's name and console line in its code page readably", async () => {
    // \\xHH is a byte to the fake router: "Büro-Router" in Windows-1252. Its console reports a
    // failing line before the marker, which still prints.
    routers.codePage = await startRouter(CODE_PAGE_ROUTER, '--identity', 'B\\xfcro-Router',
        '--mac', '02:00:00:00:00:15', '--api-off',
        '--ssh-output', 'failure: B\\xfcro-Router already have such entry\r\nVelmora tunnel is up\r\n');
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    const named = await context.newPage();
    named.on('pageerror', (e) => errors.push(e.message));
    await named.goto('http://127.0.0.1:19792/');
    await named.click('#scan');
    await named.waitForFunction(() => document.getElementById('scan').textContent === 'Scanning…');
    await scanDone(named);
    const found = await rows(named);
    assert.ok(found.some((r) => r.name === 'Büro-Router' && r.ip === CODE_PAGE_ROUTER), JSON.stringify(found));

    await named.click(`#list .router[data-ip="${CODE_PAGE_ROUTER}"]`);
    await named.fill('#cmd', COMMAND);
    await named.fill('#pass', PASSWORD);
    await named.click('#go');
    await configureDone(named);
    const shown = await message(named);
    assert.equal(shown.kind, 'err');
    assert.ok(shown.text.includes('which reported: "failure: Büro-Router already have such entry".'), shown.text);
    await context.close();
    assert.deepEqual(errors, []);
  });
});
