// Real clients of "/acp" for the endpoint's tests: the `ws` package driven by
// hand (headers, subprotocols, frames of any size, binary frames, pings),
// Node's own HTTP client for a bare upgrade, and the ACP SDK's client.
// Every scenario prints what it saw as JSON lines on standard output; the
// test decides what is right. Each one ends by itself within its limit.
//
// argv: peers dir, scenario, then the scenario's arguments (below).
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [peers, scenario, ...args] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const WebSocket = require('ws');
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const LIMIT_MS = 20000;
setTimeout(() => { out({ timeout: scenario }); process.exit(3); }, LIMIT_MS).unref();

// Opens a connection; resolves with the socket, or with {status} for a
// refused upgrade, or {error} for a failed one.
function open(url, headers, protocols) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, protocols ?? [], { headers, maxPayload: 64 * 1024 * 1024 });
    ws.once('open', () => resolve({ ws }));
    ws.once('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    ws.once('error', (e) => resolve({ error: e.message }));
  });
}

// Collects text answers and the close of one socket.
function watch(ws) {
  const answers = [];
  const waiters = [];
  let closed = null;
  ws.on('message', (data, binary) => {
    if (binary) { answers.push({ binary: true }); } else { answers.push(JSON.parse(data.toString())); }
    while (waiters.length) waiters.shift()();
  });
  ws.on('close', (code, reason) => {
    closed = { code, reason: reason.toString() };
    while (waiters.length) waiters.shift()();
  });
  ws.on('error', () => {});
  const next = async () => {
    while (!answers.length && !closed) await new Promise((r) => waiters.push(r));
    return answers.length ? answers.shift() : null;
  };
  const ended = async () => {
    while (!closed) await new Promise((r) => waiters.push(r));
    return closed;
  };
  return { next, ended, pending: () => answers.length, closed: () => closed };
}

const send = (ws, text) => new Promise((r) => ws.send(text, () => r()));

const scenarios = {
  // args: JSON list of {url, headers, protocols}. The outcome of each
  // upgrade, one line per entry.
  async handshakes(list) {
    for (const { url, headers, protocols } of JSON.parse(list)) {
      const r = await open(url, headers, protocols);
      if (r.ws) {
        out({ open: true, protocol: r.ws.protocol });
        const w = watch(r.ws);
        r.ws.close(1000);
        await w.ended();
      } else {
        out(r);
      }
    }
  },

  // args: url, headers JSON. Frames that the loop must answer or ignore,
  // each followed by a probe, so that an ignored frame shows as the probe's
  // answer coming next.
  async frames(url, headers) {
    const { ws } = await open(url, JSON.parse(headers));
    const w = watch(ws);
    const probe = (n) => JSON.stringify({ jsonrpc: '2.0', id: `probe${n}`, method: 'probe' });
    const cases = [
      '{"jsonrpc":"2.0","id":true,"method":"x"}',
      '{"jsonrpc":"2.0","id":[1],"method":"x"}',
      '{"id":"+7","result":{}}',
      '{"id":-7,"result":{}}',
      '{"jsonrpc":"2.0","id":7.5,"method":"unknown/method"}',
      '{"jsonrpc":"2.0","id":-7,"method":"unknown/method"}',
      '{"jsonrpc":"2.0","id":"+7","method":"unknown/method"}',
      'not json',
      JSON.stringify({ jsonrpc: '2.0', id: 11, method: 'session/prompt', params: { pad: 'x'.repeat(1024 * 1024 + 1) } }),
      JSON.stringify({ jsonrpc: '2.0', method: 'session/prompt', params: { pad: 'x'.repeat(1024 * 1024 + 1) } }),
    ];
    let n = 0;
    for (const frame of cases) {
      await send(ws, frame);
      await send(ws, probe(n));
      const first = await w.next();
      out({ sent: frame.length > 200 ? `${frame.slice(0, 60)}…(${frame.length} bytes)` : frame, answer: first });
      if (first && first.id !== `probe${n}`) await w.next();
      n++;
    }
    // Binary frames and pings get nothing back and end nothing.
    await send(ws, Buffer.from('binary'));
    ws.ping();
    await send(ws, probe(n));
    out({ sent: 'binary and ping', answer: await w.next() });
    // A frame of exactly 8 MiB without a method (a response) is read whole:
    // the test finds its id in the log, and the probe's answer comes next.
    const head = '{"id":424242,"result":"';
    const exact = head + 'y'.repeat(8 * 1024 * 1024 - head.length - 2) + '"}';
    await send(ws, exact);
    await send(ws, probe(n + 1));
    out({ sent: `exact ${exact.length}`, answer: await w.next() });
    ws.close(1000);
    out({ close: await w.ended() });
  },

  // args: url, headers JSON, bytes. One text frame of that length; what
  // comes back and how the connection ends.
  async oversized(url, headers, bytes) {
    const { ws } = await open(url, JSON.parse(headers));
    const w = watch(ws);
    const n = Number(bytes);
    const head = '{"jsonrpc":"2.0","id":1,"method":"x","params":"';
    const sentAt = Date.now();
    await send(ws, head + 'z'.repeat(n - head.length - 2) + '"}');
    const closed = await w.ended();
    out({ answers: w.pending(), close: closed, after_ms: Date.now() - sentAt });
  },

  // args: url, headers JSON. Initializes, says so, and reports the close
  // that ends the connection (the test revokes the binding meanwhile).
  async revoked(url, headers) {
    const r = await open(url, JSON.parse(headers));
    if (!r.ws) { out(r); return; }
    const w = watch(r.ws);
    await send(r.ws, JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1 } }));
    const init = await w.next();
    out({ ready: !!(init && init.result) });
    out({ close: await w.ended() });
  },

  // args: url, headers JSON. Asks nothing and never reads: the test pushes
  // frames at it; reports the end of the connection.
  async silent(url, headers) {
    const r = await open(url, JSON.parse(headers));
    if (!r.ws) { out(r); return; }
    r.ws._socket.pause();
    out({ ready: true });
    const closed = await new Promise((resolve) => r.ws.once('close', (code) => resolve({ code })));
    out({ close: closed });
  },

  // args: port, headers JSON. A bare upgrade through Node's HTTP client:
  // the status and the subprotocol header of the answer.
  async rawUpgrade(port, headers) {
    let done;
    const finished = new Promise((r) => { done = r; });
    const req = http.request({
      host: '127.0.0.1', port: Number(port), path: '/acp',
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...JSON.parse(headers),
      },
    });
    req.on('upgrade', (res, socket) => {
      out({ status: res.statusCode, protocol: res.headers['sec-websocket-protocol'] ?? null });
      socket.destroy();
      done();
    });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => { out({ status: res.statusCode, body }); done(); });
    });
    req.on('error', (e) => { out({ error: e.message }); done(); });
    req.end();
    await finished;
  },

  // args: url, JSON list of {headers, protocols}, traffic file. For each
  // entry the ACP SDK's client connects and completes initialize; every
  // frame both ways goes to the file.
  async sdk(url, forms, traffic) {
    const acp = await import(pathToFileURL(require.resolve('@agentclientprotocol/sdk')).href);
    const { createWebSocketStream } = await import(
      pathToFileURL(require.resolve('@agentclientprotocol/sdk/experimental/ws-client')).href);
    const log = fs.openSync(traffic, 'a');
    class Recording extends WebSocket {
      constructor(...a) {
        super(...a);
        this.on('message', (d, binary) => { if (!binary) fs.writeSync(log, JSON.stringify({ dir: 'in', frame: d.toString() }) + '\n'); });
      }
      send(data, ...rest) {
        fs.writeSync(log, JSON.stringify({ dir: 'out', frame: data.toString() }) + '\n');
        return super.send(data, ...rest);
      }
    }
    for (const { headers, protocols } of JSON.parse(forms)) {
      const stream = createWebSocketStream(url, { WebSocket: Recording, headers, protocols });
      const app = acp.client()
        .onRequest('*', async () => ({}))
        .onNotification('*', async () => {});
      try {
        const result = await app.connectWith(stream, (ctx) => ctx.request('initialize', {
          protocolVersion: 1,
          clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
          clientInfo: { name: 'velmar-test', version: '1.0.0' },
        }));
        out({ initialized: true, protocolVersion: result.protocolVersion, agentInfo: result.agentInfo });
      } catch (e) {
        out({ initialized: false, error: String(e && e.message ? e.message : e) });
      }
    }
  },

  // args: traffic file. Every answer to a request the client sent is checked
  // against the schema entry whose x-method is that request's method; prints
  // one line per failure and the count checked.
  async validate(traffic) {
    const schema = JSON.parse(fs.readFileSync(`${peers}/node_modules/@agentclientprotocol/sdk/schema/v1/schema.json`, 'utf8'));
    const Ajv = require('ajv/dist/2020').default;
    const addFormats = require('ajv-formats');
    const ajv = new Ajv({ strict: false, allErrors: true, logger: false });
    addFormats(ajv);
    for (const [name, max] of [['uint16', 2 ** 16], ['uint32', 2 ** 32], ['uint64', 2 ** 64], ['int64', 2 ** 63]])
      ajv.addFormat(name, { type: 'number', validate: (x) => Number.isInteger(x) && x < max && (name === 'int64' ? x >= -max : x >= 0) });
    ajv.addSchema(schema, 'acp');
    const responseOf = {};
    for (const [name, def] of Object.entries(schema.$defs))
      if (def['x-method'] && def['x-side'] === 'agent' && name.endsWith('Response')) responseOf[def['x-method']] = name;
    const asked = new Map();
    let checked = 0;
    for (const line of fs.readFileSync(traffic, 'utf8').split('\n')) {
      if (!line.trim()) continue;
      const { dir, frame } = JSON.parse(line);
      const m = JSON.parse(frame);
      if (dir === 'out' && typeof m.method === 'string' && 'id' in m) { asked.set(JSON.stringify(m.id), m.method); continue; }
      if (dir !== 'in' || typeof m.method === 'string') continue;
      const method = asked.get(JSON.stringify(m.id));
      if (!method) { out({ failure: 'answer to nothing asked', frame }); continue; }
      if (m.jsonrpc !== '2.0') out({ failure: 'jsonrpc is not "2.0"', frame });
      if (!('result' in m)) { out({ failure: 'not a result', method, frame }); continue; }
      const ref = responseOf[method];
      if (!ref) { out({ failure: `no schema for ${method}` }); continue; }
      const v = ajv.getSchema(`acp#/$defs/${ref}`);
      checked++;
      if (!v(m.result)) out({ failure: `${ref}: ${ajv.errorsText(v.errors)}`, frame });
    }
    out({ checked });
  },
};

const run = scenarios[scenario];
if (!run) { out({ error: `unknown scenario ${scenario}` }); process.exit(2); }
await run(...args);
process.exit(0);
