#!/usr/bin/env node
// A small ACP agent for trying the broker without an account anywhere: it
// speaks newline-delimited JSON-RPC on stdin and stdout, needs nothing but
// Node, and for each prompt shares one thought, reports one tool call, asks
// one permission and streams a short answer that quotes the prompt.
//
//   [agent]
//   command = "/path/to/examples/acp_agent.mjs"   # or "node" with the path in args
import readline from 'node:readline';

let nextSession = 1;
let nextRequest = 1;
const waiting = new Map();  // our requests' ids → their resolvers
const running = new Map();  // session id → { cancelled }

const send = (msg) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...msg }) + '\n');
const reply = (id, result) => send({ id, result });
const fail = (id, code, message) => send({ id, error: { code, message } });
const update = (sessionId, u) => send({ method: 'session/update', params: { sessionId, update: u } });
const ask = (method, params) => new Promise((resolve) => {
  const id = nextRequest++;
  waiting.set(id, resolve);
  send({ id, method, params });
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function prompt(id, params) {
  const sessionId = params.sessionId;
  const turn = { cancelled: false };
  running.set(sessionId, turn);
  const said = (params.prompt || []).map((b) => (b.type === 'text' ? b.text : b.uri || '')).join(' ').trim();

  update(sessionId, { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'The prompt is the task; read it first.' } });
  update(sessionId, { sessionUpdate: 'tool_call', toolCallId: 'call_1', title: 'Read the prompt', kind: 'read', status: 'pending' });
  const answer = await ask('session/request_permission', {
    sessionId,
    toolCall: { toolCallId: 'call_1', title: 'Read the prompt' },
    options: [
      { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
      { optionId: 'deny', name: 'Deny', kind: 'reject_once' },
    ],
  });
  const allowed = answer?.result?.outcome?.outcome === 'selected' && answer.result.outcome.optionId === 'allow';
  update(sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'call_1', status: allowed ? 'completed' : 'failed' });

  const text = allowed ? `You said: "${said}". That is ${said.split(/\s+/).filter(Boolean).length} words.`
                       : 'I was not allowed to read the prompt.';
  for (const piece of text.match(/\S+\s*/g) || []) {
    if (turn.cancelled) break;
    update(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: piece } });
    await sleep(30);
  }
  running.delete(sessionId);
  reply(id, { stopReason: turn.cancelled ? 'cancelled' : 'end_turn' });
}

function handle(msg) {
  if (msg.method === undefined) {  // an answer to one of our requests
    const resolve = waiting.get(msg.id);
    waiting.delete(msg.id);
    if (resolve) resolve(msg);
    return;
  }
  const { id, method, params = {} } = msg;
  switch (method) {
    case 'initialize':
      return reply(id, { protocolVersion: 1, agentCapabilities: { loadSession: true }, agentInfo: { name: 'velmar-example-agent', version: '1.0.0' } });
    case 'session/new':
      return reply(id, { sessionId: `example-${nextSession++}` });
    case 'session/load':
    case 'session/resume':
      return reply(id, {});
    case 'session/prompt':
      prompt(id, params).catch((e) => fail(id, -32603, String(e)));
      return;
    case 'session/cancel': {
      const turn = running.get(params.sessionId);
      if (turn) turn.cancelled = true;
      return;
    }
    default:
      if (id !== undefined) fail(id, -32601, `Method not found: ${method}`);
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  try {
    handle(JSON.parse(line));
  } catch {
    // not JSON: ignored
  }
}).on('close', () => process.exit(0));
