// A router's LAN for the whole-binary browser test, run inside the test's "lan" namespace:
//   node fake_lan.mjs CONFIG_JSON
// CONFIG_JSON: { address, identity, board, version, username, password, script, servicePort }.
// It plays one MikroTik router at `address` (MNDP answers on UDP 5678, the RouterOS API on TCP
// 8728, nothing on 22) and the service's script download over plain HTTP on `servicePort`.
// Each event is one JSON line on standard output: {"ready":true} once everything listens, then
// {"api":[words...]} for every API sentence received and {"http":{...}} for every download.
import dgram from 'node:dgram';
import http from 'node:http';
import net from 'node:net';

const config = JSON.parse(process.argv[2]);
const report = (event) => process.stdout.write(JSON.stringify(event) + '\n');

// MNDP: a 4-byte header, then (type, length, value) entries in network byte order.
function mndpAnswer() {
  const entry = (type, value) => {
    const head = Buffer.alloc(4);
    head.writeUInt16BE(type, 0);
    head.writeUInt16BE(value.length, 2);
    return Buffer.concat([head, value]);
  };
  return Buffer.concat([
    Buffer.alloc(4),
    entry(1, Buffer.from([0x02, 0x00, 0x00, 0x00, 0x00, 0x02])),
    entry(5, Buffer.from(config.identity)),
    entry(7, Buffer.from(config.version)),
    entry(8, Buffer.from('MikroTik')),
    entry(12, Buffer.from(config.board)),
    entry(16, Buffer.from('bridge')),
    entry(17, Buffer.from(config.address.split('.').map(Number))),
  ]);
}

// RouterOS API words: a length prefix of 1 to 5 bytes, then the bytes; an empty word ends a
// sentence.
function encodeWord(text) {
  const bytes = Buffer.from(text);
  const n = bytes.length;
  let prefix;
  if (n < 0x80) prefix = Buffer.from([n]);
  else if (n < 0x4000) prefix = Buffer.from([(n >> 8) | 0x80, n & 0xff]);
  else if (n < 0x200000) prefix = Buffer.from([(n >> 16) | 0xc0, (n >> 8) & 0xff, n & 0xff]);
  else if (n < 0x10000000) prefix = Buffer.from([(n >>> 24) | 0xe0, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff]);
  else prefix = Buffer.from([0xf0, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff]);
  return Buffer.concat([prefix, bytes]);
}

function sentence(...words) {
  return Buffer.concat([...words.map(encodeWord), Buffer.from([0])]);
}

// Reads one word from `buf` at `at`: { word, next }, or null when it is not all there yet.
function decodeWord(buf, at) {
  if (at >= buf.length) return null;
  const b = buf[at];
  let size;
  let n;
  if (b < 0x80) [size, n] = [1, b];
  else if (b < 0xc0) [size, n] = [2, b & 0x3f];
  else if (b < 0xe0) [size, n] = [3, b & 0x1f];
  else if (b < 0xf0) [size, n] = [4, b & 0x0f];
  else [size, n] = [5, 0];
  if (at + size > buf.length) return null;
  for (let i = 1; i < size; i++) n = n * 256 + buf[at + i];
  if (at + size + n > buf.length) return null;
  return { word: buf.subarray(at + size, at + size + n).toString(), next: at + size + n };
}

const scripts = new Map();  // ".id" -> { name, source }
let nextId = 1;

function answer(words) {
  const [command, ...args] = words;
  const arg = (prefix) => {
    const w = args.find((a) => a.startsWith(prefix));
    return w === undefined ? undefined : w.slice(prefix.length);
  };
  switch (command) {
    case '/login':
      if (arg('=name=') === config.username && arg('=password=') === config.password) return sentence('!done');
      return Buffer.concat([sentence('!trap', '=message=invalid user name or password (6)'), sentence('!done')]);
    case '/system/script/print': {
      const name = arg('?name=');
      const found = [...scripts].filter(([, s]) => s.name === name);
      return Buffer.concat([...found.map(([id]) => sentence('!re', `=.id=${id}`)), sentence('!done')]);
    }
    case '/system/script/add': {
      const id = `*${nextId++}`;
      scripts.set(id, { name: arg('=name='), source: arg('=source=') });
      return sentence('!done', `=ret=${id}`);
    }
    case '/system/script/run':
      return sentence('!done');
    case '/system/script/remove':
      scripts.delete(arg('=.id='));
      return sentence('!done');
    default:
      return Buffer.concat([sentence('!trap', '=message=no such command prefix'), sentence('!done')]);
  }
}

function serveApi(socket) {
  let buf = Buffer.alloc(0);
  let words = [];
  socket.on('data', (data) => {
    buf = Buffer.concat([buf, data]);
    let at = 0;
    for (let w = decodeWord(buf, at); w; w = decodeWord(buf, at)) {
      at = w.next;
      if (w.word === '') {
        report({ api: words });
        socket.write(answer(words));
        words = [];
      } else {
        words.push(w.word);
      }
    }
    buf = buf.subarray(at);
  });
  socket.on('error', () => {});
}

const mndp = dgram.createSocket({ type: 'udp4', reuseAddr: true });
mndp.on('message', (msg, from) => mndp.send(mndpAnswer(), from.port, from.address));
await new Promise((resolve) => mndp.bind(5678, '0.0.0.0', resolve));

const api = net.createServer(serveApi);
await new Promise((resolve) => api.listen(8728, config.address, resolve));

const service = http.createServer((req, res) => {
  report({ http: { method: req.method, url: req.url, accept: req.headers.accept } });
  if (/^\/api\/v1\/public\/router-setup\/[A-Za-z0-9]{48}\.rsc$/.test(req.url)) {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(config.script);
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((resolve) => service.listen(config.servicePort, config.address, resolve));

report({ ready: true });
process.on('SIGTERM', () => process.exit(0));
