#!/usr/bin/env node
// The client of BM_MemoryGivenBack: over "/acp" with the published SDK client,
// either S sessions opened, prompted once and closed (16 per connection, all
// connections at once), or C connections upgraded, initialized and closed, 64
// at a time. Prints one JSON line with the counts and the failures.
//   node acp_sessions.mjs PEERS_DIR ws://127.0.0.1:PORT/acp sessions 1000
//   node acp_sessions.mjs PEERS_DIR ws://127.0.0.1:PORT/acp connections 5000
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [peers, url, mode, countText] = process.argv.slice(2);
const count = Number(countText);
const sdk = `${peers}/node_modules/@agentclientprotocol/sdk/dist`;
const acp = await import(pathToFileURL(`${sdk}/v1/stable/acp.js`).href);
const { createWebSocketStream } = await import(pathToFileURL(`${sdk}/transports/ws-stream.js`).href);
const { WebSocket } = createRequire(`${peers}/package.json`)('ws');
// Bounded: the benchmark must end by itself.
setTimeout(() => { console.log(JSON.stringify({ error: 'timed out' })); process.exit(2); }, 300_000).unref();

async function connect() {
  const conn = acp.client().onNotification(acp.methods.client.session.update, () => {})
    .connect(createWebSocketStream(url, { WebSocket, protocols: ['acp.v1'] }));
  await conn.agent.request(acp.methods.agent.initialize, { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  return conn;
}

let failures = 0;
const note = (e) => { if (++failures <= 3) console.error(e?.message ?? String(e)); };
if (mode === 'sessions') {
  const perConn = 16;
  await Promise.all(Array.from({ length: Math.ceil(count / perConn) }, async (_, c) => {
    const conn = await connect();
    const mine = Math.min(perConn, count - c * perConn);
    await Promise.all(Array.from({ length: mine }, async () => {
      try {
        const { sessionId } = await conn.agent.request(acp.methods.agent.session.new, { cwd: process.cwd(), mcpServers: [] });
        await conn.agent.request(acp.methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'hi' }] });
        await conn.agent.request('session/close', { sessionId });
      } catch (e) { note(e); }
    }));
    conn.close();
  }));
} else {
  for (let i = 0; i < count; i += 64) {
    await Promise.all(Array.from({ length: Math.min(64, count - i) }, async () => {
      try { (await connect()).close(); } catch (e) { note(e); }
    }));
  }
}
console.log(JSON.stringify({ mode, count, failures }));
setTimeout(() => process.exit(0), 100).unref();
