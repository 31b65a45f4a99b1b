// The MCP SDK's clients calling the scripted SDK server's echo tool
// (mcp/tests/peers/scripted_server.mjs), CLIENTS at a time, CALLS calls each,
// one after another per client, so that a call's latency is its own (the
// benchmark runs several of these processes for many facade clients, so that
// one Node thread is not what it measures):
//   facade  CLIENTS SDK clients over Streamable HTTP to the facade's URL,
//           each an MCP session of its own calling execute_capability
//   http    the same CLIENTS SDK clients over Streamable HTTP straight to
//           the server's own HTTP transport (URL), calling echo
//   direct  one SDK client over stdio to the server (its child), CLIENTS
//           calls in flight at a time: the shape of the facade's own leg
// Prints {"seconds", "latencies_ms": [...]} on its last line.
//
//   node facade_hop_clients.mjs PEERS_DIR facade URL CLIENTS CALLS
//   node facade_hop_clients.mjs PEERS_DIR http URL CLIENTS CALLS
//   node facade_hop_clients.mjs PEERS_DIR direct SERVER_SCRIPT CLIENTS CALLS
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [peers, mode, target, clientsText, callsText] = process.argv.slice(2);
const clients = Number(clientsText);
const calls = Number(callsText);
const require = createRequire(`${peers}/package.json`);
const sdk = (p) => import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${p}`)).href);
const { Client } = await sdk('client/index.js');

const open = async (transport) => {
  const c = new Client({ name: 'bench-hop-client', version: '1.0.0' });
  await c.connect(transport);
  return c;
};
let callers;
let closers;
if (mode === 'facade' || mode === 'http') {
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  const all = await Promise.all(Array.from({ length: clients }, () => open(new StreamableHTTPClientTransport(new URL(target)))));
  const echo = { name: 'echo', arguments: { text: 'hello' } };
  const call = mode === 'facade' ? { name: 'execute_capability', arguments: echo } : echo;
  callers = all.map((c) => () => c.callTool(call));
  closers = all;
} else {
  const { StdioClientTransport } = await sdk('client/stdio.js');
  const c = await open(new StdioClientTransport({ command: 'node', args: [target, peers] }));
  callers = Array.from({ length: clients }, () => () => c.callTool({ name: 'echo', arguments: { text: 'hello' } }));
  closers = [c];
}

const latencies = [];
async function run(call, n) {
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    const r = await call();
    if (r.isError) throw new Error(JSON.stringify(r));
    latencies.push(performance.now() - t);
  }
}
// A short warm-up on every caller first.
await Promise.all(callers.map((call) => run(call, 5)));
latencies.length = 0;
const start = performance.now();
await Promise.all(callers.map((call) => run(call, calls)));
const seconds = (performance.now() - start) / 1000;
for (const c of closers) await c.close();
console.log(JSON.stringify({ seconds, latencies_ms: latencies }));
