// An ACP agent (the published SDK) that, on each prompt, reaches the
// broker's MCP facade the way a real agent does: from the file
// .velmar/mcp-facade.json in its working directory, with the Authorization
// header it names filled from VELMAR_SESSION_TOKEN. It searches until a
// capability of the provider "velmar-browser" shows (at most 20 s), executes
// the prompt's text as that tool's name, and searches once more without
// any token. Its one message chunk is the JSON of what it saw:
//   {"file": the file's JSON or null, "token": whether the variable is set,
//    "found": the browser capabilities, "executed": the result,
//    "anonymous": the providers a search without a token listed}
// argv[2]: the test peers directory holding node_modules.
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const peers = process.argv[2];
const require = createRequire(`${peers}/package.json`);
const load = (p) => import(pathToFileURL(require.resolve(p)).href);
const acp = await import(pathToFileURL(`${peers}/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js`).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { methods } = acp;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function facade(url, headers) {
  const client = new Client({ name: 'velmar-facade-agent', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  await client.connect(transport);
  const search = async () => {
    const r = await client.callTool({ name: 'search_capabilities', arguments: {} });
    return JSON.parse(r.content[0].text).capabilities;
  };
  return { client, transport, search };
}

async function visit(tool) {
  const seen = { file: null, token: process.env.VELMAR_SESSION_TOKEN !== undefined, found: [], executed: null, anonymous: [] };
  let config;
  try {
    config = JSON.parse(fs.readFileSync('.velmar/mcp-facade.json', 'utf8'));
  } catch {
    return seen;
  }
  seen.file = config;
  const entry = config.mcpServers.velmar;
  const headers = {};
  for (const [k, v] of Object.entries(entry.headers ?? {})) {
    headers[k] = v.replace('${VELMAR_SESSION_TOKEN}', process.env.VELMAR_SESSION_TOKEN ?? '');
  }
  const own = await facade(entry.url, headers);
  for (const end = Date.now() + 20000; Date.now() < end; await sleep(200)) {
    seen.found = (await own.search()).filter((c) => c.provider === 'velmar-browser');
    if (seen.found.length > 0) break;
  }
  const name = seen.found.find((c) => c.name === tool || c.name.endsWith(`:${tool}`))?.name ?? tool;
  seen.executed = await own.client.callTool({ name: 'execute_capability', arguments: { name, arguments: {} } });
  await own.transport.terminateSession();
  await own.client.close();
  const anonymous = await facade(entry.url, {});
  seen.anonymous = [...new Set((await anonymous.search()).map((c) => c.provider))];
  await anonymous.transport.terminateSession();
  await anonymous.client.close();
  return seen;
}

const app = acp.agent()
  .onRequest(methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true },
    agentInfo: { name: 'facade-agent', version: '1.0.0' },
  }))
  .onRequest(methods.agent.session.new, () => ({ sessionId: 'facade-session-1' }))
  .onRequest(methods.agent.session.load, () => ({}))
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const tool = params.prompt.map((b) => b.text ?? '').join('');
    let seen;
    try {
      seen = await visit(tool);
    } catch (e) {
      seen = { failed: String(e?.stack ?? e) };
    }
    await client.notify(methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: JSON.stringify(seen) } },
    });
    return { stopReason: 'end_turn' };
  });

const conn = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await conn.closed;
