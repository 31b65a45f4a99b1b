// A remote gateway for the client tests, on `ws` over loopback. Usage:
//   node fake_gateway.mjs <peers dir> <script.json> <record.jsonl> <port file>
// Writes the port into the port file once listening and exits when its
// standard input closes. The script:
//   {"connections": [[actions], [actions], ...], "respond": true|false,
//    "upgrade": "accept" | "refuse" | "stall", "tls": {"cert": path, "key": path}}
// Connection i runs connections[i] (the last list repeats). Actions:
//   {"send": text} {"sleep": ms} {"close": true} {"binary": text} {"ping": true}
//   {"wait_frames": n}: until n text frames arrived on this connection.
//   {"wait_for": text}: until a text frame holding `text` arrived on this connection.
// With "respond", every reply frame holding a request_id is answered with
// success and a message id ("gw_<n>") and, for "create_topic", a thread id.
// The record gets {"upgrade": url, "at": ms since the epoch} per connection
// and {"frame": text} per text frame.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createRequire } from 'node:module';

const require = createRequire(`${process.argv[2]}/package.json`);
const { WebSocketServer } = require('ws');

const script = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const record = (o) => fs.appendFileSync(process.argv[4], JSON.stringify(o) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = script.tls
  ? https.createServer({ cert: fs.readFileSync(script.tls.cert), key: fs.readFileSync(script.tls.key) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true, maxPayload: 128 * 1024 * 1024 });
let count = 0;
let replies = 0;

server.on('upgrade', (req, socket, head) => {
  record({ upgrade: req.url, at: Date.now() });
  if (script.upgrade === 'refuse') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  if (script.upgrade === 'stall') return;  // TCP up, never an answer
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws));
});

function serve(ws) {
  const list = script.connections[Math.min(count, script.connections.length - 1)] || [];
  count++;
  let frames = 0;
  const seen = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString('utf8');
    record({ frame: text });
    frames++;
    seen.push(text);
    for (const w of waiters.splice(0)) w();
    if (!script.respond) return;
    let v;
    try { v = JSON.parse(text); } catch { return; }
    if (!v.request_id) return;
    replies++;
    ws.send(JSON.stringify({
      schema: 'velmar.gateway.response.v1', request_id: v.request_id, success: true,
      thread_id: v.command === 'create_topic' ? 'topic_' + replies : null,
      message_id: 'gw_' + replies, error: null,
    }));
  });
  (async () => {
    for (const a of list) {
      if ('send' in a) ws.send(a.send);
      else if ('binary' in a) ws.send(Buffer.from(a.binary), { binary: true });
      else if ('ping' in a) ws.ping();
      else if ('sleep' in a) await sleep(a.sleep);
      else if ('close' in a) { ws.close(); return; }
      else if ('wait_frames' in a) {
        while (frames < a.wait_frames) await new Promise((r) => waiters.push(r));
      } else if ('wait_for' in a) {
        while (!seen.some((t) => t.includes(a.wait_for))) await new Promise((r) => waiters.push(r));
      }
    }
  })();
}

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(process.argv[5] + '.tmp', String(server.address().port));
  fs.renameSync(process.argv[5] + '.tmp', process.argv[5]);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
