// The service's script download for the whole-binary browser test, run inside the test's "lan"
// namespace:  node fake_service.mjs ADDRESS PORT SCRIPT
// Serves SCRIPT over plain HTTP at any setup-link path, 404 elsewhere. Prints {"ready":true}
// once it listens, then one JSON line per request: {"method","url","accept"}.
import http from 'node:http';

const [address, port, script] = process.argv.slice(2);
const report = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const server = http.createServer((req, res) => {
  report({ method: req.method, url: req.url, accept: req.headers.accept });
  if (/^\/api\/v1\/public\/router-setup\/[A-Za-z0-9]{48}\.rsc$/.test(req.url)) {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(script);
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.listen(Number(port), address, () => report({ ready: true }));
process.on('SIGTERM', () => process.exit(0));
