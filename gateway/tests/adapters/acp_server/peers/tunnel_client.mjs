// A client of "/acp" that hosts MCP servers on its own side and offers them
// to the broker as "acp" declarations: it answers "mcp/connect" with a
// connection id, carries each "mcp/message" to a real MCP server of the
// official SDK (in memory, or a stdio server it starts), answers
// "mcp/disconnect" and records "mcp/cancel". It prints every event as a JSON
// line; the test reads them and stops the peer with SIGTERM when done.
//
// argv: peers dir, url, variant, declarations (JSON array of
// {"id","name","tools":[...]} or {"id","name","stdio":"everything"}),
// optional session id to resume instead of opening a new session ("" for
// none), optional prompt text sent once the session is open (every
// session/update is printed as {"update"}, the answer as {"prompted"}).
//
// Variants (the default answers everything properly):
//   version-2099, version-number: "initialize" answers that protocolVersion
//   silent-connect, silent-initialize: never answers that request
//   connect-error, connect-no-id: "mcp/connect" fails or lacks connectionId
//   disconnect-error: "mcp/disconnect" answers a JSON-RPC error
//   close-in-handshake: closes the socket on "initialize"
//   silent-tools, error-tools, null-tools: "tools/call" is never answered,
//   answered with an error, or answered with a null result
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [peers, url, variant, declText, resumeId, promptText] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const WebSocket = require('ws');
const sdk = (p) => import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${p}`)).href);
const { McpServer } = await sdk('server/mcp.js');
const { InMemoryTransport } = await sdk('inMemory.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { smallServer } = await import(pathToFileURL(`${peers}/mcp_small_server.mjs`).href);

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
out({ pid: process.pid });
const declared = JSON.parse(declText);
setTimeout(() => { out({ timeout: true }); process.exit(3); }, 60000).unref();
process.on('SIGTERM', () => process.exit(0));

const ws = new WebSocket(url);
const send = (o) => ws.send(JSON.stringify(o));
let nextId = 1;
const waiting = new Map();
const call = (method, params) => new Promise((resolve) => {
  const id = nextId++;
  waiting.set(id, resolve);
  send({ jsonrpc: '2.0', id, method, params });
});

// MCP connections by connection id: a transport and its waiting requests.
const links = new Map();
let connections = 0;

async function open(decl) {
  let transport;
  if (decl.stdio === 'everything') {
    const bin = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');
    transport = new StdioClientTransport({ command: 'node', args: [bin, 'stdio'], stderr: 'ignore' });
  } else {
    const [client, server] = InMemoryTransport.createLinkedPair();
    await smallServer(McpServer, decl.tools ?? []).connect(server);
    transport = client;
  }
  const link = { transport, waiting: new Map(), next: 1 };
  transport.onmessage = (m) => {
    if (m.id !== undefined && link.waiting.has(m.id)) {
      const done = link.waiting.get(m.id);
      link.waiting.delete(m.id);
      done(m);
    }
  };
  await transport.start();
  return link;
}

function mcpRequest(link, method, params) {
  return new Promise((resolve) => {
    const id = link.next++;
    link.waiting.set(id, resolve);
    const m = { jsonrpc: '2.0', id, method };
    if (params !== undefined) m.params = params;
    link.transport.send(m);
  });
}

async function onRequest(m) {
  const answer = (result) => send({ jsonrpc: '2.0', id: m.id, result });
  const fail = (code, message) => send({ jsonrpc: '2.0', id: m.id, error: { code, message } });
  const p = m.params ?? {};
  if (m.method === 'mcp/connect') {
    out({ connect: p.acpId, id: m.id });
    if (variant === 'silent-connect') return;
    if (variant === 'connect-error') return fail(-32000, 'no such server');
    if (variant === 'connect-no-id') return answer({});
    const decl = declared.find((d) => d.id === p.acpId);
    if (!decl) return fail(-32602, 'unknown acpId');
    const cid = `conn-${++connections}`;
    links.set(cid, await open(decl));
    return answer({ connectionId: cid });
  }
  if (m.method === 'mcp/message') {
    out({ message: p.method, connectionId: p.connectionId, id: m.id });
    if (p.method === 'initialize') {
      if (variant === 'silent-initialize') return;
      if (variant === 'close-in-handshake') return ws.close();
      if (variant === 'version-2099') return answer({ protocolVersion: '2099-01-01', capabilities: {} });
      if (variant === 'version-number') return answer({ protocolVersion: 20250618, capabilities: {} });
    }
    if (p.method === 'tools/call') {
      if (variant === 'silent-tools') return;
      if (variant === 'error-tools') return fail(-32050, 'tool exploded');
      if (variant === 'null-tools') return send({ jsonrpc: '2.0', id: m.id, result: null });
    }
    const link = links.get(p.connectionId);
    if (!link) return fail(-32602, 'unknown connectionId');
    const reply = await mcpRequest(link, p.method, p.params);
    if (reply.error) return send({ jsonrpc: '2.0', id: m.id, error: reply.error });
    return answer(reply.result);
  }
  if (m.method === 'mcp/disconnect') {
    out({ disconnect: p.connectionId, id: m.id });
    const link = links.get(p.connectionId);
    links.delete(p.connectionId);
    if (link) await link.transport.close();
    if (variant === 'disconnect-error') return fail(-32000, 'already gone');
    return answer({});
  }
  fail(-32601, 'Method not found');
}

function onNotification(m) {
  const p = m.params ?? {};
  if (m.method === 'mcp/cancel') return out({ cancel: p.requestId });
  if (m.method === 'session/update') return out({ update: p.update ?? null });
  if (m.method === 'mcp/message') {
    out({ notification: p.method, connectionId: p.connectionId, params: p.params ?? null });
    const link = links.get(p.connectionId);
    if (link) {
      const n = { jsonrpc: '2.0', method: p.method };
      if (p.params !== undefined) n.params = p.params;
      link.transport.send(n);
    }
  }
}

ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.method !== undefined && m.id !== undefined) {
    onRequest(m).catch((e) => out({ failed: String(e) }));
  } else if (m.method !== undefined) {
    onNotification(m);
  } else if (waiting.has(m.id)) {
    const done = waiting.get(m.id);
    waiting.delete(m.id);
    done(m);
  }
});
ws.on('close', () => { out({ closed: true }); process.exit(0); });
ws.on('error', (e) => out({ error: e.message }));
ws.on('open', async () => {
  await call('initialize', { protocolVersion: 1 });
  const mcpServers = declared.map((d) => ({ type: 'acp', id: d.id, name: d.name }));
  if (resumeId) {
    const r = await call('session/resume', { sessionId: resumeId, cwd: '/tmp', mcpServers });
    out({ resumed: resumeId, answer: r });
  } else {
    const r = await call('session/new', { cwd: '/tmp', mcpServers });
    out({ session: r.result?.sessionId ?? null, answer: r });
    if (promptText && r.result?.sessionId) {
      const prompt = [{ type: 'text', text: promptText }];
      out({ prompted: await call('session/prompt', { sessionId: r.result.sessionId, prompt }) });
    }
  }
});
