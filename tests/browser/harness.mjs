// Shared pieces of the browser tests: Debian's Chromium driven by playwright-core, a tiny
// server that hands out src/web/page.html as the build embeds it, and stand-in replies
// for the helper's /api/* requests.
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const pageFile = fileURLToPath(new URL('../../src/web/page.html', import.meta.url));

// The page as the build embeds it: the service's API host put in for its placeholder. The host
// is the one the build under test was configured with (VELMORA_API_HOST in the CMake cache
// beside the helper: VELMORA_HELPER's folder, else build/release), the default without one.
export const apiHost = buildApiHost();
function buildApiHost() {
  const helper = process.env.VELMORA_HELPER ||
      fileURLToPath(new URL('../../build/release/velmora-helper', import.meta.url));
  const cache = path.join(path.dirname(helper), 'CMakeCache.txt');
  const set = existsSync(cache) && /^VELMORA_API_HOST:STRING=(.*)$/m.exec(readFileSync(cache, 'utf8'));
  return set ? set[1] : 'api.velmora.example';
}
export function pageText() {
  return readFileSync(pageFile, 'utf8').replaceAll('@VELMORA_API_HOST@', apiHost);
}

// The Debian package's wrapper script reads /etc/chromium.d; the binary itself is enough here.
export function chromiumPath() {
  for (const p of [process.env.CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium']) {
    if (p && existsSync(p)) return p;
  }
  throw new Error('Chromium not found: run scripts/deps, or set CHROMIUM');
}

// Playwright starts every browser with a fresh temporary profile.
export function launchBrowser(executablePath = chromiumPath()) {
  return chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Serves the page at "/" on a loopback port; everything else is 404. `paths` records every
// path asked for, so a test can see that the page fetched nothing it should not. A test that
// sets `events` to a function answers the event stream, GET /api/discover/events, with it: it
// gets an EventWriter (below). Without it the stream is 404, as from a helper without one.
export async function startPageServer() {
  const paths = [];
  const served = { events: null };
  const server = http.createServer((req, res) => {
    paths.push(req.url);
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(pageText());
    } else if (req.url === '/api/discover/events' && served.events) {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.flushHeaders();
      served.events(new EventWriter(res));
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found\n');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return Object.assign(served, {
    url: `http://127.0.0.1:${server.address().port}/`,
    paths,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  });
}

// The helper's side of one event stream: `router(list, row)` tells a row, `done(reply)` the
// final reply and ends the stream, `failed(error)` likewise, `drop()` ends it without a final
// event. `closed` resolves when the page has gone.
export class EventWriter {
  constructor(res) {
    this.res = res;
    this.closed = new Promise((resolve) => res.on('close', resolve));
  }
  send(name, data) { this.res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`); }
  router(list, row) { this.send('router', { list, row }); }
  done(reply) { this.send('done', reply); this.res.end(); }
  failed(error) { this.send('failed', { error }); this.res.end(); }
  drop() { this.res.destroy(); }
}

// What the helper answers when a test says nothing else.
const defaultReplies = {
  handoff: { json: { command: '' } },
  ping: { json: { app: 'velmora-helper', version: 'v0.5.5' } },
  discover: { json: { routers: [] } },
  configure: { json: { ok: true, via: 'api' } },
  status: { json: { version: 'v0.5.5', system: 'linux' } },
};

// Answers the page's /api/NAME requests from `replies[NAME]` (read at the time of each
// request, so a test may change it between clicks). A reply is { json, status }, { text } for
// a body that is not JSON, { abort: true } for a failed request, or a function of the request
// that returns one of these (and may wait first). Returns the list of calls seen.
export async function fakeApi(page, replies) {
  const calls = [];
  await page.route('**/api/*', async (route) => {
    const req = route.request();
    const name = new URL(req.url()).pathname.slice('/api/'.length);
    calls.push({ name, method: req.method(), body: req.postData(), headers: await req.allHeaders() });
    let reply = name in replies ? replies[name] : defaultReplies[name];
    if (typeof reply === 'function') reply = await reply(req);
    if (!reply || reply.abort) return route.abort('failed');
    if ('text' in reply) {
      return route.fulfill({ status: reply.status ?? 500, contentType: 'text/plain', body: reply.text });
    }
    return route.fulfill({
      status: reply.status ?? 200,
      contentType: 'application/json',
      body: JSON.stringify(reply.json),
    });
  });
  return calls;
}

// A promise with its resolve function, for holding a reply back until a test releases it.
export function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { promise, open };
}

export function router(fields) {
  return {
    mac: '', identity: '', version: '', platform: 'MikroTik', board: '', ipv4: '', interfaceName: 'ether1',
    ...fields,
  };
}

// The message area: null when empty, else { kind, text } of its one box ("err" or "ok"), text
// being its main sentence.
export function message(page) {
  return page.evaluate(() => {
    const boxes = document.querySelectorAll('#msg > *');
    if (boxes.length === 0) return null;
    if (boxes.length > 1 || !boxes[0].matches('.msg')) return { kind: 'unexpected', text: '' };
    return { kind: boxes[0].classList.contains('ok') ? 'ok' : 'err', text: boxes[0].querySelector('.text').textContent };
  });
}

// The lines of the message box after its main sentence (what the command can still do, a
// warning, when a setup seen from the status ended), and whether it offers "Copy details".
export function messageMore(page) {
  return page.evaluate(() => {
    const box = document.querySelector('#msg > .msg');
    if (!box) return null;
    return {
      lines: Array.from(box.querySelectorAll('p:not(.text)')).map((p) => p.textContent),
      copy: Array.from(box.querySelectorAll('button')).some((b) => b.textContent === 'Copy details'),
    };
  });
}

// Waits until the scan button is back, i.e. the scan has been handled.
export function scanDone(page) {
  return page.waitForFunction(() => {
    const b = document.getElementById('scan');
    return !b.disabled && b.textContent === 'Scan my network';
  });
}

// Waits until a configure has ended and its result is drawn (Configure may stay disabled: a
// used-up command waits for a new one).
export function configureDone(page) {
  return page.waitForFunction(() => document.getElementById('progress').hidden &&
      document.getElementById('go').textContent === 'Configure router' && !document.getElementById('scan').disabled);
}

// The rows as the page drew them.
export function rows(page) {
  return page.$$eval('#list .router', (els) => els.map((el) => ({
    name: el.querySelector('b').textContent,
    board: el.querySelector('.board')?.textContent ?? null,
    line: el.querySelector('small').textContent,
    mac: el.querySelector('.mac')?.textContent ?? null,
    via: el.querySelector('.via')?.textContent ?? null,
    old: el.classList.contains('old'),
    checked: el.getAttribute('aria-checked'),
    disabled: el.getAttribute('aria-disabled'),
    ip: el.dataset.ip,
    version: el.dataset.version,
    i: el.dataset.i,
    tab: el.tabIndex,
  })));
}

// The explanation beside a too-old row: { i, text } of the row it follows, or null.
export function rowNote(page) {
  return page.evaluate(() => {
    const note = document.querySelector('#list .note');
    if (!note) return null;
    return { i: note.previousElementSibling.dataset.i, text: note.textContent };
  });
}

export function hint(page) {
  return page.evaluate(() => {
    const h = document.getElementById('listHint');
    return h.hidden ? null : h.textContent;
  });
}

export function focused(page) {
  return page.evaluate(() => document.activeElement && document.activeElement.id);
}

// Runs axe-core on the page as it stands, with every rule it has apart from the experimental
// ones, and returns its violations as one line per element: rule, element, and what is wrong.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(() => window.axe.run(document).then((r) => r.violations));
  return violations.flatMap((v) => v.nodes.map((n) =>
    `${v.id} (${v.impact}) at ${n.target.join(' ')}: ${n.html}\n    ${n.failureSummary.replace(/\n/g, '\n    ')}`));
}
