// An HTTP CONNECT proxy that stands in for outside hosts on loopback. For each
// host it knows, it answers the CONNECT, terminates TLS with that host's
// certificate (one of the test CA, so a client trusting that CA accepts it)
// and hands the decrypted stream to a loopback port, in clear or over a new
// TLS connection that trusts the same CA. A CONNECT to any other host is
// refused with 403: nothing is ever tunnelled off the machine.
//
//   node connect_proxy.mjs <config.json> <record.jsonl> <port-file>
//
// config.json:
//   {"ca": "/path/ca.pem",
//    "hosts": {"discord.com:443": {"cert": path, "key": path,
//                                  "target": "127.0.0.1:PORT", "target_tls": false}}}
// The record gets one line per CONNECT: {"connect": "host:port", "mapped": bool}.
// The port is written to the port file once listening; the process ends when
// its standard input closes.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import tls from 'node:tls';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const record = (o) => fs.appendFileSync(process.argv[3], JSON.stringify(o) + '\n');
const ca = config.ca ? fs.readFileSync(config.ca) : undefined;

const hosts = new Map();
for (const [authority, h] of Object.entries(config.hosts || {})) {
  const [host, port] = h.target.split(':');
  if (host !== '127.0.0.1' && host !== 'localhost' && host !== '::1') {
    throw new Error(`target must be on loopback: ${h.target}`);
  }
  hosts.set(authority.toLowerCase(), {
    context: tls.createSecureContext({ cert: fs.readFileSync(h.cert), key: fs.readFileSync(h.key) }),
    host,
    port: Number(port),
    targetTls: !!h.target_tls,
  });
}

const server = http.createServer((req, res) => {
  // Plain proxied requests are not part of this proxy's job.
  record({ request: req.url, mapped: false });
  res.writeHead(405, { 'content-length': '0' });
  res.end();
});

server.on('connect', (req, client, head) => {
  const authority = String(req.url).toLowerCase();
  const entry = hosts.get(authority);
  record({ connect: req.url, mapped: !!entry });
  client.on('error', () => {});
  if (!entry) {
    client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
  if (head && head.length) client.unshift(head);
  const inner = new tls.TLSSocket(client, { isServer: true, secureContext: entry.context });
  inner.on('error', () => client.destroy());
  const upstream = entry.targetTls
    ? tls.connect({ host: entry.host, port: entry.port, ca })
    : net.connect({ host: entry.host, port: entry.port });
  upstream.on('error', () => inner.destroy());
  inner.pipe(upstream);
  upstream.pipe(inner);
  inner.on('close', () => upstream.destroy());
  upstream.on('close', () => inner.destroy());
});

server.listen(0, '127.0.0.1', () => {
  const file = process.argv[4];
  fs.writeFileSync(file + '.tmp', String(server.address().port));
  fs.renameSync(file + '.tmp', file);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
