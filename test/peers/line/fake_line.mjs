// A fake of the LINE Messaging API on one loopback port (the CONNECT proxy
// maps api.line.me and api-data.line.me to it):
// - POST /v2/bot/message/reply       the Reply API
// - POST /v2/bot/message/push        the Push API
// - GET  /v2/bot/message/{id}/content the content host's media
// Every request is recorded with its headers and body.
//
//   node line/fake_line.mjs <port-file>
//
// Control:
// - GET  /__requests, POST /__reset, POST /__script {route: [answers]} as
//   every recording fake has them; the routes are "reply" and "push", the
//   answers "ok" (the default), "invalid_token" (400 "Invalid reply token"),
//   "expired" (400 "The reply token has expired"), "invalid" (400 "invalid
//   request" alone), "401", "429", "500", "stall" (no answer) and "broken"
//   (a 400 whose body breaks off)
// - POST /__content {id, status, b64, type, length, chunked, stall} the
//   answer for one message id: `type` null leaves Content-Type out;
//   `length` "exact" (the default), "none", "over" (the body length + 1,
//   then the connection closes early) or any text sent as it is; `chunked`
//   sends the body in chunks of 64 KiB; `stall` sends the head and stops
// - POST /__validate {body_b64, secret, signature} @line/bot-sdk's verdict
// - POST /__reference {op, token, ...} the same call made by @line/bot-sdk's
//   clients with their baseURL at this fake (recorded like the broker's):
//   op "reply" {replyToken, text}, "push" {to, text}, "content" {id}
// The process ends when its standard input closes.
import { messagingApi, validateSignature } from '@line/bot-sdk';
import { send, startFake } from '../recording_fake.mjs';

const portFile = process.argv[2];
const contents = new Map();
let port = 0;

const answers = {
  ok: [200, {}],
  invalid_token: [400, { message: 'Invalid reply token' }],
  expired: [400, { message: 'The reply token has expired' }],
  invalid: [400, { message: 'invalid request' }],
  401: [401, { message: 'Authentication failed' }],
  429: [429, { message: 'You have reached your monthly limit.' }],
  500: [500, { message: 'Internal error' }],
};

function answer(req, res, route) {
  const mode = fake.next(route, 'ok');
  if (mode === 'stall') return;
  if (mode === 'broken') {
    // A 400 whose body breaks off: its head promises more than comes.
    req.socket.write('HTTP/1.1 400 X\r\nConnection: close\r\nContent-Length: 100\r\n\r\n{"message":"Invalid reply token');
    return req.socket.destroy();
  }
  const [status, body] = answers[mode] || [500, { message: `unknown mode ${mode}` }];
  send(res, status, body);
}

// Raw bytes on the socket: the head as scripted, lengths that lie included.
function content(req, res, id) {
  const c = contents.get(id);
  if (!c) return send(res, 404, { message: 'Not found' });
  const body = Buffer.from(c.b64 || '', 'base64');
  const status = c.status || 200;
  const head = [`HTTP/1.1 ${status} X`, 'Connection: close'];
  if (c.type !== null && c.type !== undefined) head.push(`Content-Type: ${c.type}`);
  const length = c.length || 'exact';
  if (c.chunked) head.push('Transfer-Encoding: chunked');
  else if (length === 'exact') head.push(`Content-Length: ${body.length}`);
  else if (length === 'over') head.push(`Content-Length: ${body.length + 1}`);
  else if (length !== 'none') head.push(`Content-Length: ${length}`);
  const socket = req.socket;
  socket.write(head.join('\r\n') + '\r\n\r\n');
  if (c.stall) return;
  if (c.chunked) {
    for (let i = 0; i < body.length; i += 65536) {
      const part = body.subarray(i, i + 65536);
      socket.write(part.length.toString(16) + '\r\n');
      socket.write(part);
      socket.write('\r\n');
    }
    socket.write('0\r\n\r\n');
    return socket.end();
  }
  if (length === 'over') {
    socket.write(body);
    return socket.destroy();
  }
  socket.end(body);
}

async function reference(o) {
  const baseURL = `http://127.0.0.1:${port}`;
  const channelAccessToken = o.token;
  if (o.op === 'content') {
    const blob = new messagingApi.MessagingApiBlobClient({ channelAccessToken, baseURL });
    const stream = await blob.getMessageContent(o.id);
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    return { bytes: Buffer.concat(chunks).length };
  }
  const client = new messagingApi.MessagingApiClient({ channelAccessToken, baseURL });
  const messages = [{ type: 'text', text: o.text }];
  if (o.op === 'reply') await client.replyMessage({ replyToken: o.replyToken, messages });
  else await client.pushMessage({ to: o.to, messages });
  return {};
}

const fake = startFake({
  portFile,
  onListen: (p) => {
    port = p;
  },
  serve: async (req, res, url) => {
    if (req.method === 'POST' && url.pathname === '/v2/bot/message/reply') return answer(req, res, 'reply');
    if (req.method === 'POST' && url.pathname === '/v2/bot/message/push') return answer(req, res, 'push');
    const m = /^\/v2\/bot\/message\/([^/]+)\/content$/.exec(url.pathname);
    if (req.method === 'GET' && m) return content(req, res, decodeURIComponent(m[1]));
    return send(res, 404, { message: 'Not found' });
  },
  control: async (req, res, url, o) => {
    switch (url.pathname) {
      case '/__content':
        contents.set(o.id, o);
        return send(res, 200, {});
      case '/__validate':
        return send(res, 200, { ok: validateSignature(Buffer.from(o.body_b64, 'base64'), o.secret, o.signature) });
      case '/__reference':
        try {
          return send(res, 200, await reference(o));
        } catch (e) {
          return send(res, 200, { error: String(e.message || e) });
        }
    }
    return send(res, 404, { error: 'unknown control' });
  },
});
