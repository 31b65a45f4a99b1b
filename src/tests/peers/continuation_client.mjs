// ACP clients on the published SDK (its WebSocket stream, the
// "experimental/ws-client" export) driving sessions under runtime authority
// through the broker's "/acp": each scenario prompts once or twice and then
// only listens, reporting what reached it — the text of continuation turns
// it never asked for, and every frame that carried an id. A raw `ws`
// operator connection reads the sessions' snapshots. Prints one JSON object.
// argv: peers dir, ws url, scenario names (comma separated), JSON arguments
// ({"dump": the agent's dump file}).
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

import { runScenarios } from './scenarios.mjs';

const [peers, url, names, argText] = process.argv.slice(2);
const args = JSON.parse(argText ?? '{}');
const dist = `${peers}/node_modules/@agentclientprotocol/sdk/dist`;
const acp = await import(pathToFileURL(`${dist}/v1/stable/acp.js`).href);
const { createWebSocketStream } = await import(pathToFileURL(`${dist}/transports/ws-stream.js`).href);
const require = createRequire(`${peers}/package.json`);
const { WebSocket } = require('ws');
const { methods } = acp;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const AUTHORITY = { 'tarkel-ext/runtimeAuthority': 2 };
const waitUntil = async (ready, ms = 30000) => {
  for (const end = Date.now() + ms; !ready() && Date.now() < end;) await sleep(25);
  return ready();
};

// One SDK client connection.
async function open() {
  const raw = createWebSocketStream(url, { WebSocket });
  const updates = [];
  const frames = [];
  const incoming = new TransformStream({ transform(m, c) { frames.push(m); c.enqueue(m); } });
  const app = acp.client().onNotification(methods.client.session.update, ({ params }) => { updates.push(params); });
  const conn = app.connect({ readable: raw.readable.pipeThrough(incoming), writable: raw.writable });
  const call = async (method, params) => {
    try {
      return await conn.agent.request(method, params);
    } catch (e) {
      return { error: { code: e.code, message: e.message } };
    }
  };
  await call('initialize', { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  const text = (s) => updates
    .filter((u) => u.sessionId === s && u.update.sessionUpdate === 'agent_message_chunk')
    .map((u) => u.update.content.text).join('');
  return {
    call,
    text,
    frames,
    // Ids of frames that were answers, other than to the client's own requests.
    foreignAnswers: () => frames.filter((m) => m.method === undefined && typeof m.id === 'string').map((m) => m.id),
    notify: (method, params) => conn.agent.notify(method, params),
    newSession: async (meta) => (await call('session/new', { cwd: '/tmp', mcpServers: [], ...(meta ? { _meta: meta } : {}) })).sessionId,
    prompt: (s, words) => call('session/prompt', { sessionId: s, prompt: [{ type: 'text', text: words }] }),
    close: () => conn.close(),
  };
}

// A raw operator connection that reads snapshots.
async function operator() {
  const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${process.env.ACP_CONTROL_KEY}` } });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let next = 1;
  const waiting = new Map();
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.id !== undefined && m.method === undefined) waiting.get(m.id)?.(m);
  });
  const call = (method, params) => {
    const id = next++;
    const answer = new Promise((r) => waiting.set(id, r));
    ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    return answer;
  };
  await call('initialize', { protocolVersion: 1, clientCapabilities: { _meta: { 'velmar-ext/sessionSnapshots': true } } });
  return { call, close: () => ws.close() };
}

// The prompts the agent got that hold `item` (a continuation's item, or a
// prompt's words), by its dump.
const continuationsFor = (item) => {
  let n = 0;
  if (!fs.existsSync(args.dump)) return 0;
  for (const line of fs.readFileSync(args.dump, 'utf8').split('\n')) {
    if (!line) continue;
    const { line: text } = JSON.parse(line);
    if (!text) continue;
    try {
      const m = JSON.parse(text);
      if (m.method === 'session/prompt' && JSON.stringify(m.params.prompt).includes(JSON.stringify(item).slice(1, -1))) n++;
    } catch {}
  }
  return n;
};

// Prompts `words` on a session (under authority unless `plain`), then
// listens for `listen` ms.
async function promptThenListen(words, { plain = false, listen = 5000, expect } = {}) {
  const c = await open();
  const s = await c.newSession(plain ? undefined : AUTHORITY);
  const answer = await c.prompt(s, words);
  const own = c.text(s);
  if (expect) await waitUntil(() => c.text(s).includes(expect), listen);
  else await sleep(listen);
  const seen = { answer, own, later: c.text(s).slice(own.length), foreign: c.foreignAnswers() };
  c.close();
  return seen;
}

const scenarios = {
  in_turn: () => promptThenListen('spawn in turn', { expect: 'continued job-a' }),
  after_turn: () => promptThenListen('spawn after turn', { expect: 'continued job-b' }),
  tool: () => promptThenListen('background tool', { expect: 'continued tool:t-c' }),
  twice: () => promptThenListen('complete twice', { listen: 8000 }),
  cancelled: () => promptThenListen('end cancelled'),
  stopped: () => promptThenListen('end stopped'),
  no_meta: () => promptThenListen('spawn plain', { plain: true }),

  // The completion comes while another turn runs: the continuation waits
  // for it, and a client cancel meanwhile ends the continuation.
  async busy() {
    const c = await open();
    const s = await c.newSession(AUTHORITY);
    const first = await c.prompt(s, 'spawn h');
    const second = await c.prompt(s, 'hold h');
    const own = c.text(s);
    await waitUntil(() => c.text(s).includes('continued job-h'), 8000);
    const seen = { first, second, later: c.text(s).slice(own.length) };
    c.close();
    return seen;
  },
  async client_cancel() {
    const c = await open();
    const s = await c.newSession(AUTHORITY);
    const first = await c.prompt(s, 'spawn i');
    const held = c.prompt(s, 'hold i');
    await sleep(1200);
    await c.notify('session/cancel', { sessionId: s });
    const second = await held;
    const own = c.text(s);
    await sleep(5000);
    const seen = { first, second, later: c.text(s).slice(own.length) };
    c.close();
    return seen;
  },

  // The client leaves after the completion: the snapshot shows the paused
  // continuation until a resume, which then gets it.
  async disconnected() {
    const a = await open();
    const s = await a.newSession(AUTHORITY);
    const first = await a.prompt(s, 'spawn j');
    a.prompt(s, 'hold j').catch(() => {});
    await sleep(1000);
    a.close();
    const op = await operator();
    let snapshot = null;
    for (const end = Date.now() + 15000; Date.now() < end;) {
      snapshot = (await op.call('_velmar/session/state', { sessionId: s })).result;
      if (snapshot?.phase === 'resume_disconnected') break;
      await sleep(100);
    }
    await sleep(1000);
    const stillPaused = (await op.call('_velmar/session/state', { sessionId: s })).result?.phase;
    const b = await open();
    const resumed = await b.call('session/resume', { sessionId: s, cwd: '/tmp', mcpServers: [] });
    await waitUntil(() => b.text(s).includes('continued job-j'), 10000);
    const after = (await op.call('_velmar/session/state', { sessionId: s })).result;
    const seen = { first, phase: snapshot?.phase ?? null, label: snapshot?.label ?? null, stillPaused, resumed,
                   text_b: b.text(s), foreign_b: b.foreignAnswers(), after_phase: after?.phase ?? null };
    op.close();
    b.close();
    return seen;
  },

  // "_velmar/session/requests" on a session the pool runs: the operations'
  // answers, a frame above 1 MiB refused with nothing changed, and the
  // client's cancel deciding the open waits.
  async requests() {
    const c = await open();
    const s = await c.newSession();
    const op = await operator();
    const R = (params) => op.call('_velmar/session/requests', { sessionId: s, ...params }).then((m) => m.result ?? { error: m.error });
    const wait = (id, extra = {}) => ({ kind: 'plan', userId: 'u', waitId: id, ...extra });
    const out = {};
    out.idle = await R({ operation: 'register', userId: 'u', waitId: 'w0', wait: wait('w0') });
    const turn = c.prompt(s, 'hold requests');
    // Registered once the agent runs the turn: before it has its session,
    // the runtime reports the session dormant, which cancels open waits.
    await waitUntil(() => continuationsFor('hold requests') > 0);
    for (let i = 0; i < 100; i++) {
      out.register = await R({ operation: 'register', userId: 'u', waitId: 'w1', wait: wait('w1', { ref: 1 }) });
      if (!out.register.error) break;
      await sleep(50);
    }
    out.again = await R({ operation: 'register', userId: 'u', waitId: 'w1', wait: wait('w1', { ref: 1, note: 'x' }) });
    out.conflict = await R({ operation: 'register', userId: 'u', waitId: 'w1', wait: wait('w1', { ref: 2 }) });
    out.badWait = await R({ operation: 'register', userId: 'u', waitId: 'w1', wait: wait('w2') });
    out.missing = await R({ userId: 'u' });
    out.badUser = await R({ operation: 'list', userId: '' });
    out.badWaitId = await R({ operation: 'read', userId: 'u' });
    out.unknown = await R({ operation: 'nope', userId: 'u', waitId: 'w1' });
    out.list = await R({ operation: 'list', userId: 'u' });
    out.foreign = await R({ operation: 'read', userId: 'v', waitId: 'w1' });
    out.resolve = await R({ operation: 'resolve', userId: 'u', waitId: 'w1', decision: { approved: true } });
    out.resolveAgain = await R({ operation: 'resolve', userId: 'u', waitId: 'w1', decision: { approved: false } });
    out.read = await R({ operation: 'read', userId: 'u', waitId: 'w1' });
    out.badDecision = await R({ operation: 'resolve', userId: 'u', waitId: 'w1', decision: 'yes' });
    await R({ operation: 'register', userId: 'u', waitId: 'w2', wait: wait('w2') });
    await R({ operation: 'register', userId: 'u', waitId: 'w3', wait: wait('w3') });
    // One frame of more than 1,048,576 bytes.
    const big = JSON.stringify({ jsonrpc: '2.0', id: 9000, method: '_velmar/session/requests',
      params: { sessionId: s, operation: 'resolve', userId: 'u', waitId: 'w2', decision: { p: 'x'.repeat(1048576) } } });
    out.bigBytes = Buffer.byteLength(big);
    const rawAnswer = new Promise((resolve) => {
      const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${process.env.ACP_CONTROL_KEY}` } });
      ws.on('open', () => {
        ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1 } }));
        ws.send(big);
      });
      ws.on('message', (d) => { const m = JSON.parse(d.toString()); if (m.id === 9000) { ws.close(); resolve(m); } });
    });
    out.big = (await rawAnswer).error;
    out.afterBig = await R({ operation: 'read', userId: 'u', waitId: 'w2' });
    out.expire = await R({ operation: 'expire', userId: 'u', waitId: 'w2' });
    out.expired = await R({ operation: 'read', userId: 'u', waitId: 'w2' });
    await c.notify('session/cancel', { sessionId: s });
    await turn;
    out.cancelled = await R({ operation: 'read', userId: 'u', waitId: 'w3' });
    out.keptDecision = await R({ operation: 'read', userId: 'u', waitId: 'w1' });
    op.close();
    c.close();
    return out;
  },

  // The client leaves while the continuation runs; a resume afterwards
  // takes the session and its next prompt.
  async leave_during() {
    const a = await open();
    const s = await a.newSession(AUTHORITY);
    const first = await a.prompt(s, 'spawn k');
    const started = await waitUntil(() => continuationsFor('job-k:completed') > 0, 10000);
    a.close();
    await sleep(3500);
    const b = await open();
    const resumed = await b.call('session/resume', { sessionId: s, cwd: '/tmp', mcpServers: [] });
    const again = await b.prompt(s, 'hello k');
    const seen = { first, started, resumed, again, text_b: b.text(s) };
    b.close();
    return seen;
  },
};

await runScenarios(names, scenarios);
