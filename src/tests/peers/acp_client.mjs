// An ACP client built on the published SDK (its client app over the SDK's
// WebSocket stream), driving the broker's "/acp" through scenarios that run
// side by side. Every message the broker sends is checked against the SDK's
// published JSON schema. Prints one JSON object: what each scenario saw, and
// the schema failures.
// argv: peers dir, ws url, scenario names (comma separated). The operator
// scenarios present ACP_CONTROL_KEY from the environment as their token.
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

import { runScenarios } from './scenarios.mjs';

const [peers, url, names] = process.argv.slice(2);
const dist = `${peers}/node_modules/@agentclientprotocol/sdk/dist`;
const acp = await import(pathToFileURL(`${dist}/v1/stable/acp.js`).href);
const { createWebSocketStream } = await import(pathToFileURL(`${dist}/transports/ws-stream.js`).href);
const require = createRequire(`${peers}/package.json`);
const { WebSocket } = require('ws');
const { methods } = acp;

// ---- the schema check ----
const { acpSchemaChecks } = await import(pathToFileURL(`${peers}/acp_schema.mjs`).href);
const { toClient } = acpSchemaChecks();
const invalid = [];
const checkIncoming = (m, asked) => {
  invalid.push(...toClient(m, typeof m?.method === 'string' ? undefined : asked.get(m?.id)));
};

// ---- one connection ----
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const RELAY = { 'velmar-ext/permissionPolicy': 'relay' };
const OPTIONS = [{ optionId: 'allow', name: 'Allow', kind: 'allow_once' }, { optionId: 'deny', name: 'Deny', kind: 'reject_once' }];
const selectFirst = ({ params }) => ({ outcome: { outcome: 'selected', optionId: params.options[0].optionId } });

// One connection. `permission` answers "session/request_permission"
// (default: the first option); `operator` presents the control key.
async function open({ permission = selectFirst, operator = false } = {}) {
  const headers = operator ? { Authorization: `Bearer ${process.env.ACP_CONTROL_KEY}` } : undefined;
  const raw = createWebSocketStream(url, { WebSocket, headers });
  const asked = new Map();
  const updates = [];
  // Every frame as the broker sent it, before the SDK reads it.
  const frames = [];
  const permissions = [];
  const incoming = new TransformStream({ transform(m, c) { frames.push(m); checkIncoming(m, asked); c.enqueue(m); } });
  const outgoing = new TransformStream({
    transform(m, c) { if (typeof m.method === 'string' && m.id !== undefined) asked.set(m.id, m.method); c.enqueue(m); },
  });
  outgoing.readable.pipeTo(raw.writable).catch(() => {});
  const app = acp.client()
    .onNotification(methods.client.session.update, ({ params }) => { updates.push(params); })
    .onRequest(methods.client.session.requestPermission, async (ctx) => {
      const seen = { params: ctx.params, requestId: ctx.requestId, aborted: false };
      permissions.push(seen);
      ctx.signal.addEventListener('abort', () => { seen.aborted = true; });
      return permission(ctx, seen);
    });
  const conn = app.connect({ readable: raw.readable.pipeThrough(incoming), writable: outgoing.writable });
  const ctx = conn.agent;
  // The answer's result, or {error: {code, message}}.
  const call = async (method, params) => {
    try {
      return await ctx.request(method, params);
    } catch (e) {
      return { error: { code: e.code, message: e.message } };
    }
  };
  await call('initialize', { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  const text = (sessionId) => updates
    .filter((u) => u.sessionId === sessionId && u.update.sessionUpdate === 'agent_message_chunk')
    .map((u) => u.update.content.text).join('');
  const kinds = (sessionId) => updates.filter((u) => u.sessionId === sessionId).map((u) => u.update.sessionUpdate);
  return {
    call,
    text,
    kinds,
    notify: (method, params) => ctx.notify(method, params),
    frames,
    permissions,
    newSession: async (meta) => (await call('session/new', { cwd: '/tmp', mcpServers: [], ...(meta ? { _meta: meta } : {}) })).sessionId,
    prompt: (sessionId, words) => call('session/prompt', { sessionId, prompt: [{ type: 'text', text: words }] }),
    close: () => conn.close(),
  };
}

// The broker's receipt of a steering message: its "_meta" member of a
// session_info_update.
const receiptOf = (m) => m.method === 'session/update' && m.params?.update?.sessionUpdate === 'session_info_update'
  ? m.params.update._meta?.['velmar-ext/steeringMessage'] : undefined;

// ---- the permission relay ----
const waitUntil = async (ready, ms = 30000) => {
  for (const end = Date.now() + ms; !ready() && Date.now() < end;) await sleep(25);
  return ready();
};
// A person who never decides: only the broker's "$/cancel_request" (or the
// bound) ends the dialog.
const undecided = ({ signal }) => new Promise((resolve, reject) => {
  const bound = setTimeout(() => reject(new Error('never cancelled')), 80000);
  signal.addEventListener('abort', () => { clearTimeout(bound); reject(signal.reason); });
});
const cancelsOf = (c) => c.frames.filter((m) => m.method === '$/cancel_request').map((m) => m.params);
// How the client answers, by case; the agent's prompt text is "permit " and the case.
const decisions = {
  selected: () => ({ outcome: { outcome: 'selected', optionId: 'allow' }, _meta: { by: 'client' } }),
  unknown: () => ({ outcome: { outcome: 'selected', optionId: 'root' } }),
  cancelled: () => ({ outcome: { outcome: 'cancelled' }, _meta: { by: 'client' } }),
  error: () => { throw new acp.RequestError(-32042, 'the dialog broke'); },
  malformed: () => ({ decision: 'yes' }),
};
// One turn: its answer and the text it streamed (a late duplicate chunk
// would land within the pause).
const turn = async (c, s, words) => {
  const before = c.text(s).length;
  const answer = await c.prompt(s, words);
  await sleep(100);
  return { answer, text: c.text(s).slice(before) };
};
// What the broker said of a session in session_info_update "_meta" under `key`.
const infoOf = (c, s, key) => c.frames
  .filter((m) => m.method === 'session/update' && m.params?.sessionId === s && m.params.update?.sessionUpdate === 'session_info_update')
  .map((m) => m.params.update._meta?.[key]).filter((v) => v !== undefined);
const resume = (c, s) => c.call('session/resume', { sessionId: s, cwd: '/tmp', mcpServers: [] });
// A session resumed on a new connection, then two turns.
const resumedTwice = async (s) => {
  const c = await open();
  const seen = { resumed: await resume(c, s), first: await turn(c, s, 'hello'), second: await turn(c, s, 'hello') };
  c.close();
  return seen;
};

// The session's turns are over once a new prompt is taken.
const settled = async (c, s) => {
  for (let i = 0; i < 200; i++) {
    const again = await c.prompt(s, 'hello');
    if (!again.error) return again;
    await sleep(100);
  }
  return { error: 'still busy' };
};

// ---- scenarios: each resolves to what it saw ----
const scenarios = {
  // Three slow prompts of one connection at once, each on its own session:
  // their answers, in order.
  async share() {
    const c = await open();
    const sessions = [await c.newSession(), await c.newSession(), await c.newSession()];
    const answers = await Promise.all(sessions.map((s) => c.prompt(s, 'slow')));
    c.close();
    return { answers };
  },
  // Each way of answering the relayed request, side by side.
  async permit() {
    const seen = {};
    await Promise.all(Object.entries(decisions).map(async ([name, decide]) => {
      const c = await open({ permission: decide });
      const s = await c.newSession(RELAY);
      const answer = await c.prompt(s, `permit ${name}`);
      seen[name] = { session: s, answer, requests: c.permissions.map((p) => p.params), text: c.text(s) };
      c.close();
    }));
    return seen;
  },
  // The client never decides and cancels the turn: the broker withdraws the request.
  async permit_cancel() {
    const c = await open({ permission: undecided });
    const s = await c.newSession(RELAY);
    const turn = c.prompt(s, 'permit wait');
    const asked = await waitUntil(() => c.permissions.length > 0);
    await c.notify('session/cancel', { sessionId: s });
    const answer = await turn;
    await waitUntil(() => cancelsOf(c).length > 0 && c.permissions[0].aborted, 20000);
    const p = c.permissions[0];
    const seen = { session: s, asked, answer, request: p?.params, requestId: p?.requestId, aborted: p?.aborted, cancels: cancelsOf(c) };
    c.close();
    return seen;
  },
  // The first connection goes while the request waits; the one that resumes gets it again.
  async permit_resume() {
    const a = await open({ permission: undecided });
    const s = await a.newSession(RELAY);
    a.prompt(s, 'permit resume').catch(() => {});
    await waitUntil(() => a.permissions.length > 0);
    const first = a.permissions.map((p) => p.params);
    a.close();
    const b = await open({ permission: () => ({ outcome: { outcome: 'selected', optionId: 'allow' }, _meta: { by: 'second' } }) });
    // Said once, at once: the broker may not have read the first
    // connection's close yet, and the resume must wait for it.
    const resumed = await b.call('session/resume', { sessionId: s, cwd: '/tmp', mcpServers: [], _meta: RELAY });
    await waitUntil(() => b.permissions.length > 0);
    const after = await settled(b, s);
    const seen = { session: s, first, resumed, second: b.permissions.map((p) => p.params), after };
    b.close();
    return seen;
  },
  // A decision that takes longer than the turn's idle limit.
  async permit_slow() {
    const c = await open({ permission: async () => {
      await sleep(33000);
      return { outcome: { outcome: 'selected', optionId: 'allow' }, _meta: { by: 'slow' } };
    } });
    const s = await c.newSession(RELAY);
    const started = Date.now();
    const answer = await c.prompt(s, 'permit slow');
    const seen = { session: s, answer, seconds: (Date.now() - started) / 1000, text: c.text(s) };
    c.close();
    return seen;
  },
  // Steering a running turn: acknowledged and received, acknowledged without
  // injection, refused by the agent.
  async steer() {
    const c = await open({ operator: true });
    const s = await c.newSession();
    const turn = c.prompt(s, 'steer me');
    await waitUntil(() => c.text(s) !== '');
    const state = await c.call('_velmar/session/state', { sessionId: s });
    const steers = [];
    for (const text of ['also run the tests', 'and the benchmarks', 'and stop']) {
      const messageId = crypto.randomUUID();
      const answer = await c.call('_velmar/session/steer', { sessionId: s, messageId, prompt: [{ type: 'text', text }] });
      // A receipt is sent before the answer, so it is here by now.
      const receipted = c.frames.some((m) => receiptOf(m)?.id === messageId);
      steers.push({ messageId, text, answer, receipted });
    }
    const answer = await turn;
    const receipts = c.frames.filter((m) => receiptOf(m)).map((m) => m.params);
    const seen = { session: s, state, steers, answer, receipts };
    c.close();
    return seen;
  },
  // A prompt answered by the agent: its chunks once, then "end_turn"; the
  // session's options and the agent's usage as the protocol has them.
  async stream() {
    const c = await open();
    const s = await c.newSession();
    const answer = await c.prompt(s, 'hello');
    await sleep(100);  // a late duplicate chunk would land here
    const updates = c.frames.filter((m) => m.method === 'session/update' && m.params?.sessionId === s).map((m) => m.params.update);
    const options = updates.filter((u) => u.sessionUpdate === 'config_option_update').map((u) => u.configOptions);
    const usage = updates.filter((u) => u.sessionUpdate === 'usage_update');
    const seen = { answer, text: c.text(s), kinds: c.kinds(s), options, usage };
    c.close();
    return seen;
  },
  // A session the agent refuses without sign-in, prompted twice.
  async signin() {
    const c = await open();
    const s = await c.newSession();
    const first = await c.prompt(s, 'hello');
    const second = await c.prompt(s, 'hello');
    c.close();
    return { first, second };
  },
  // A permission request on a session without relay: the broker decides.
  async permit_alone() {
    const c = await open();
    const s = await c.newSession();
    const seen = { session: s, ...(await turn(c, s, 'permit alone')), requests: c.permissions.length };
    c.close();
    return seen;
  },
  // A session made and used before the broker restarts.
  async restart_before() {
    const c = await open();
    const s = await c.newSession();
    const seen = { session: s, ...(await turn(c, s, 'hello')) };
    c.close();
    return seen;
  },
  // That session (ACP_SESSION) after the restart, its agent conversation gone.
  restart_after: () => resumedTwice(process.env.ACP_SESSION),
  // A session id this broker never issued.
  unknown: () => resumedTwice(`sess_${crypto.randomUUID()}`),
  // A second prompt while the first runs.
  async busy() {
    const c = await open();
    const s = await c.newSession();
    const first = c.prompt(s, 'stall');
    const second = await c.prompt(s, 'hello');
    c.close();
    first.catch(() => {});
    return { second };
  },
  // An agent that never answers: the idle limit ends the turn.
  async silent() {
    const c = await open();
    const s = await c.newSession();
    const started = Date.now();
    const answer = await c.prompt(s, 'stall');
    const seen = { answer, seconds: (Date.now() - started) / 1000 };
    c.close();
    return seen;
  },
  // A cancel of a running prompt.
  async cancel() {
    const c = await open();
    const s = await c.newSession();
    const answer = c.prompt(s, 'wait');
    // Cancelled once the agent has the prompt (it has said something).
    for (let i = 0; i < 800 && c.text(s) === ''; i++) await sleep(25);
    const cancelled = Date.now();
    await c.notify('session/cancel', { sessionId: s });
    const seen = { answer: await answer, text: c.text(s), seconds: (Date.now() - cancelled) / 1000 };
    c.close();
    return seen;
  },
  // A resume on a second connection takes the session's idle sink over.
  async resume() {
    const a = await open();
    const s = await a.newSession();
    const b = await open();
    const resumed = await b.call('session/resume', { sessionId: s, cwd: '/tmp', mcpServers: [] });
    const answer = await b.prompt(s, 'hello');
    await sleep(100);
    const seen = { resumed, answer, text_b: b.text(s), text_a: a.text(s) };
    a.close();
    b.close();
    return seen;
  },
  // The client goes during a turn; a second connection resumes meanwhile.
  // The turn runs to the agent's end: until then the session is busy.
  async disconnect() {
    const a = await open();
    const s = await a.newSession();
    a.prompt(s, 'slow').catch(() => {});
    for (let i = 0; i < 200 && a.text(s) === ''; i++) await sleep(25);
    const before = a.text(s);
    a.close();
    const b = await open();
    const resumed = await b.call('session/resume', { sessionId: s, cwd: '/tmp', mcpServers: [] });
    const during = await b.prompt(s, 'hello');
    let after;
    for (let i = 0; i < 100; i++) {
      after = await b.prompt(s, 'hello');
      if (!after.error) break;
      await sleep(100);
    }
    const seen = { before, resumed, during, after, text_b: b.text(s), ended_b: infoOf(b, s, 'velmar-ext/turnEnded') };
    b.close();
    return seen;
  },
};

await runScenarios(names, scenarios, () => ({ invalid }));
