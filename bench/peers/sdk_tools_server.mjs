// The MCP SDK's own Streamable HTTP server on node:http (stateful sessions,
// event-stream answers, its defaults) offering the facade's two tools, the
// yardstick of the project's server transport. Prints {"port": N} once
// listening; ends on SIGTERM.
//
//   node sdk_tools_server.mjs PEERS_DIR TOOLS_JSON
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [peers, toolsText] = process.argv.slice(2);
const tools = JSON.parse(toolsText);
const require = createRequire(`${peers}/package.json`);
const sdk = (p) => import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${p}`)).href);
const { Server } = await sdk('server/index.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { ListToolsRequestSchema, isInitializeRequest } = await sdk('types.js');

const sessions = new Map();
const serve = async (req, res, body) => {
  const id = req.headers['mcp-session-id'];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport && body && isInitializeRequest(body)) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    const server = new Server({ name: 'sdk-yardstick', version: '1.0.0' }, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
    await server.connect(transport);
  }
  if (!transport) {
    res.writeHead(400).end();
    return;
  }
  await transport.handleRequest(req, res, body);
};
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    serve(req, res, text ? JSON.parse(text) : undefined).catch(() => res.destroy());
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
process.on('SIGTERM', () => process.exit(0));
