// The MCP SDK's own Client calling the echo tool of the scripted SDK server
// (mcp/tests/peers/scripted_server.mjs) CALLS times, CONCURRENCY at a time,
// over stdio (the server as its child) or Streamable HTTP (a running server's
// URL), so that the broker's client path can be set beside the SDK's on the
// same server in the same run. Prints {"calls_per_s": N} on its last line.
//
//   node bench/peers/mcp_sdk_client.mjs PEERS_DIR stdio SERVER_SCRIPT CALLS CONCURRENCY
//   node bench/peers/mcp_sdk_client.mjs PEERS_DIR http URL CALLS CONCURRENCY
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [peers, transport, target, callsText, concurrencyText] = process.argv.slice(2);
const calls = Number(callsText);
const concurrency = Number(concurrencyText);
const require = createRequire(`${peers}/package.json`);
const sdk = (p) => import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${p}`)).href);
const { Client } = await sdk('client/index.js');

const client = new Client({ name: 'bench-sdk-client', version: '1.0.0' }, { capabilities: { roots: {} } });
let link;
if (transport === 'stdio') {
  const { StdioClientTransport } = await sdk('client/stdio.js');
  link = new StdioClientTransport({ command: 'node', args: [target, peers] });
} else {
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  link = new StreamableHTTPClientTransport(new URL(target));
}
await client.connect(link);

let next = 0;
async function worker() {
  while (next < calls) {
    next += 1;
    await client.callTool({ name: 'echo', arguments: { text: 'hello' } });
  }
}
const start = performance.now();
await Promise.all(Array.from({ length: concurrency }, worker));
const seconds = (performance.now() - start) / 1000;
await client.close();
console.log(JSON.stringify({ calls_per_s: calls / seconds }));
