// The SDK's client against a loopback MCP server: one session over
// Streamable HTTP, then the steps given, then one JSON line with what each
// answered.
//
// argv: peers dir, server URL, steps as JSON: an array of
//   {"auth": "Bearer x" | null}          the Authorization header from now on
//   {"call": name, "args": {...}}        tools/call; its result or {code, message}
//   {"list": true}                       tools/list
//   {"parallel": [call steps]}           those calls at once; an array of their answers
// The first element of the output is the server's initialize answer.
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [peers, url, stepsText] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const sdk = (p) => import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${p}`)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const steps = JSON.parse(stepsText);
const requestInit = { headers: {} };
const first = steps[0]?.auth !== undefined ? steps.shift() : null;
if (first?.auth) requestInit.headers.Authorization = first.auth;

const client = new Client({ name: 'velmar-facade-test', version: '1.0.0' });
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit });
const out = [];
try {
  await client.connect(transport);
  out.push({
    serverInfo: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
    sessionId: transport.sessionId ?? null,
  });
  for (const step of steps) {
    if ('auth' in step) {
      if (step.auth === null) delete requestInit.headers.Authorization;
      else requestInit.headers.Authorization = step.auth;
      continue;
    }
    const call = async (s) => {
      try {
        if (s.list) return await client.listTools();
        return await client.callTool({ name: s.call, arguments: s.args ?? {} });
      } catch (e) {
        return { code: e.code ?? null, message: e.message };
      }
    };
    if (step.parallel) out.push(await Promise.all(step.parallel.map(call)));
    else out.push(await call(step));
  }
  await transport.terminateSession();
  await client.close();
} catch (e) {
  out.push({ fatal: String(e?.stack ?? e) });
}
process.stdout.write(JSON.stringify(out) + '\n');
