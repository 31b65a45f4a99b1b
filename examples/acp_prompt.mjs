#!/usr/bin/env node
// Sends one prompt to the broker's "/acp" endpoint and prints the streamed
// answer as it comes; tool calls and the stop reason go to stderr.
//
//   node examples/acp_prompt.mjs "What does this broker do?"
//   node examples/acp_prompt.mjs --url ws://127.0.0.1:8080/acp "Hello"
//
// VELMAR_ACP_AUTH_KEY, when set, is sent as the bearer token. Uses the `ws`
// package of examples/package.json, which `make run` installs.
import { WebSocket } from 'ws';

const args = process.argv.slice(2);
let url = process.env.VELMAR_ACP_URL || 'ws://127.0.0.1:8080/acp';
if (args[0] === '--url') {
  url = args[1];
  args.splice(0, 2);
}
const text = args.join(' ');
if (!text) {
  console.error('usage: acp_prompt.mjs [--url ws://host:port/acp] <prompt>');
  process.exit(2);
}

const headers = {};
if (process.env.VELMAR_ACP_AUTH_KEY) headers.Authorization = `Bearer ${process.env.VELMAR_ACP_AUTH_KEY}`;
const ws = new WebSocket(url, ['acp.v1'], { headers });
let nextId = 1;
const answers = new Map();
const call = (method, params) => new Promise((resolve, reject) => {
  const id = nextId++;
  answers.set(id, { resolve, reject });
  ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
});

ws.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  if (msg.method === 'session/update') {
    const u = msg.params.update;
    if (u.sessionUpdate === 'agent_message_chunk' && u.content?.type === 'text') process.stdout.write(u.content.text);
    else if (u.sessionUpdate === 'tool_call') console.error(`[tool] ${u.title} (${u.status ?? 'pending'})`);
    else if (u.sessionUpdate === 'tool_call_update' && u.status) console.error(`[tool] ${u.toolCallId}: ${u.status}`);
    return;
  }
  if (msg.method === 'session/request_permission') {
    // Relayed only when asked for; allow once, like a person who trusts the agent.
    const option = msg.params.options.find((o) => o.kind === 'allow_once') || msg.params.options[0];
    ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { outcome: { outcome: 'selected', optionId: option.optionId } } }));
    return;
  }
  const pending = answers.get(msg.id);
  if (!pending) return;
  answers.delete(msg.id);
  if (msg.error) pending.reject(new Error(`${msg.error.message} (${msg.error.code})`));
  else pending.resolve(msg.result);
});
ws.on('error', (e) => {
  console.error(`cannot reach ${url}: ${e.message}`);
  process.exit(1);
});

ws.on('open', async () => {
  try {
    await call('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId } = await call('session/new', { cwd: process.cwd(), mcpServers: [] });
    const { stopReason } = await call('session/prompt', { sessionId, prompt: [{ type: 'text', text }] });
    process.stdout.write('\n');
    console.error(`[stop: ${stopReason}]`);
    ws.close();
    process.exit(0);
  } catch (e) {
    console.error(`\n${e.message}`);
    process.exit(1);
  }
});
