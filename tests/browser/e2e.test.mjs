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
  chromiumPath, configureDone, focused, hint, launchBrowser, message, pageText, rows, scanDone,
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
// A router whose name WinBox stored in the PC's code page (Windows-1252), not in UTF-8.
const CODE_PAGE_ROUTER = '192.0.2.13';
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
      [lanNs, `${tag}b`, [SERVICE, API_ROUTER, SSH_ROUTER, CLOSED_ROUTER, CODE_PAGE_ROUTER, FAR_ROUTER], 'fe80::2']]) {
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

  it("shows a router's name and console line in its code page readably", async () => {
    // \\xHH is a byte to the fake router: "Büro-Router" in Windows-1252. Its console reports a
    // failing line before the marker, which still prints.
    routers.codePage = await startRouter(CODE_PAGE_ROUTER, '--identity', 'B\\xfcro-Router',
        '--mac', '02:00:00:00:00:14', '--api-off',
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
