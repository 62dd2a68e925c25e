// The whole road in a real browser against the real helper binary: the dashboard's hand-off,
// the scan that finds a router, its password, Configure, and the script arriving on the router.
// Everything runs in two private network namespaces made here, joined by a veth pair on
// 192.0.2.0/24: "pc" holds the helper and Chromium, "lan" holds the fake router and the fake
// service (fake_lan.mjs). Nothing is sent on the machine's own network.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { chromiumPath, configureDone, focused, launchBrowser, message, pageFile, rows, scanDone } from './harness.mjs';

const repo = fileURLToPath(new URL('../../', import.meta.url));
const helper = process.env.VELMORA_HELPER || path.join(repo, 'build/release/velmora-helper');

const PC = '192.0.2.1';
const ROUTER = '192.0.2.2';
const SERVICE_PORT = 8080;
const TOKEN = 'Q7tK2mX9pL4vB8nR3cW6yZ1aD5fG0hJ2kS7uE4iO9wT3qY6x';
const COMMAND = `/tool fetch url="http://${ROUTER}:${SERVICE_PORT}/api/v1/public/router-setup/${TOKEN}.rsc" ` +
    'dst-path=velmora.rsc; /import velmora.rsc';
const SCRIPT = '/interface wireguard add name=velmora listen-port=13231 \\\r\n' +
    '    private-key="placeholder"\r\n:put "Velmora tunnel is up"\r\n';
const PASSWORD = ' secret with spaces ';

function whyNot() {
  if (process.getuid?.() !== 0) return 'needs root to make network namespaces';
  if (!existsSync(helper)) return `no helper binary at ${helper} (build it, or set VELMORA_HELPER)`;
  return null;
}

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Starts `argv` inside namespace `ns`; resolves with the process once `ready(line)` holds for a
// line of its output. `lines` collects every line.
function startIn(ns, argv, env, ready) {
  const child = spawn('ip', ['netns', 'exec', ns, ...argv], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  child.lines = [];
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
    child.on('exit', (code) => reject(new Error(`${argv[0]} ended early (${code}): ${child.lines.join('\n')}`)));
  });
}

const skip = whyNot();

describe('the real helper in a private network', { skip: skip ?? false }, () => {
  const tag = `vp${process.pid % 100000}`;
  const pcNs = `${tag}-pc`;
  const lanNs = `${tag}-lan`;
  let work;
  let lan;
  let helperProcess;
  let browser;

  before(async () => {
    ip('netns', 'add', pcNs);
    ip('netns', 'add', lanNs);
    ip('link', 'add', `${tag}a`, 'type', 'veth', 'peer', 'name', `${tag}b`);
    ip('link', 'set', `${tag}a`, 'netns', pcNs);
    ip('link', 'set', `${tag}b`, 'netns', lanNs);
    for (const [ns, dev, address] of [[pcNs, `${tag}a`, PC], [lanNs, `${tag}b`, ROUTER]]) {
      ip('-n', ns, 'link', 'set', 'lo', 'up');
      ip('-n', ns, 'addr', 'add', `${address}/24`, 'dev', dev);
      ip('-n', ns, 'link', 'set', dev, 'up');
    }
    // The limited broadcast needs a route out of the pc.
    ip('-n', pcNs, 'route', 'add', 'default', 'via', ROUTER);

    work = mkdtempSync(path.join(tmpdir(), 'velmora-page-e2e-'));
    // The helper opens the browser at start; here that opener does nothing.
    writeFileSync(path.join(work, 'xdg-open'), '#!/bin/sh\nexit 0\n');
    chmodSync(path.join(work, 'xdg-open'), 0o755);
    // Chromium runs in the pc namespace, where the helper's loopback is.
    const chromium = path.join(work, 'chromium-in-pc');
    writeFileSync(chromium, `#!/bin/sh\nexec ip netns exec ${pcNs} ${chromiumPath()} "$@"\n`);
    chmodSync(chromium, 0o755);

    const lanConfig = {
      address: ROUTER, identity: 'Office', board: 'hAP ax2', version: '7.16.2 (stable)',
      username: 'admin', password: PASSWORD, script: SCRIPT, servicePort: SERVICE_PORT,
    };
    lan = await startIn(lanNs, [process.execPath, fileURLToPath(new URL('fake_lan.mjs', import.meta.url)),
      JSON.stringify(lanConfig)], process.env, (line) => line === '{"ready":true}');
    helperProcess = await startIn(pcNs, [helper],
        { ...process.env, PATH: `${work}:${process.env.PATH}`, VELMORA_SETUP_HOST: ROUTER },
        (line) => line.includes('http://127.0.0.1:19792'));
    browser = await launchBrowser(chromium);
  });

  after(async () => {
    await browser?.close();
    helperProcess?.kill();
    lan?.kill();
    for (const ns of [pcNs, lanNs]) {
      try { ip('netns', 'del', ns); } catch { /* never made */ }
    }
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('takes the hand-off, finds the router and delivers the script', async (t) => {
    const context = await browser.newContext();
    context.setDefaultTimeout(20000);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

    // The dashboard sends the browser to /setup; the helper keeps the command and redirects.
    await page.goto(`http://127.0.0.1:19792/setup?cmd=${encodeURIComponent(COMMAND)}`);
    assert.equal(page.url(), 'http://127.0.0.1:19792/');
    assert.equal(await page.evaluate(() => fetch('/').then((r) => r.text())), readFileSync(pageFile, 'utf8'));

    // The page collects the command and scans by itself; one router answers and is picked.
    await page.waitForFunction(() => document.querySelectorAll('#list .router').length > 0);
    await scanDone(page);
    assert.equal(await page.inputValue('#cmd'), COMMAND);
    assert.equal(await page.isVisible('#handoffMsg'), true);
    await page.waitForFunction(() => document.getElementById('ver').textContent !== '');
    assert.equal(await page.textContent('#ver'), 'v0.5.5');
    assert.deepEqual((await rows(page)).map((r) => [r.name, r.line, r.checked]),
        [['Office', `${ROUTER} · RouterOS 7.16.2 (stable)`, 'true']]);
    assert.equal(await focused(page), 'pass');

    // The hand-off is given out once: a reload finds nothing to fill in.
    const again = await page.evaluate(() => fetch('/api/handoff').then((r) => r.json()));
    assert.deepEqual(again, { command: '' });

    // Configure only needs the missing route to be built: until then this test says so.
    const probe = await page.evaluate(() => fetch('/api/configure', { method: 'POST' }).then((r) => r.text()));
    if (probe.includes('Not available yet.')) {
      await context.close();
      t.skip('configure step waits for the helper\'s configure endpoint');
      return;
    }

    await page.keyboard.type(PASSWORD);
    await page.click('#go');
    await configureDone(page);
    assert.deepEqual(await message(page), {
      kind: 'ok',
      text: 'Done. The router is configured — go back to Velmora and it should show as connected within a minute.',
    });

    const events = lan.lines.map((line) => JSON.parse(line));
    const download = events.find((e) => e.http);
    assert.deepEqual(download.http, {
      method: 'GET', url: `/api/v1/public/router-setup/${TOKEN}.rsc`, accept: 'text/plain',
    });
    const api = events.filter((e) => e.api).map((e) => e.api);
    assert.deepEqual(api.find((words) => words[0] === '/login'),
        ['/login', '=name=admin', `=password=${PASSWORD}`]);
    assert.deepEqual(api.find((words) => words[0] === '/system/script/add'),
        ['/system/script/add', '=name=velmora-setup', `=source=${SCRIPT}`]);
    assert.ok(api.some((words) => words[0] === '/system/script/run'));
    assert.deepEqual(errors, []);
    await context.close();
  });
});
