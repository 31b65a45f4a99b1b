// A scriptable MCP server of the official SDK for the runtime's tests, over
// stdio or Streamable HTTP(S), optionally behind the SDK's bearer-token
// middleware with an OAuth authorization-server fake beside it.
//
// argv: peers dir, then options:
//   --transport stdio|http        (stdio by default)
//   --modes a,b,...               behaviours, below
//   --record FILE                 every message the server receives, and for
//                                 HTTP every request's method and MCP headers,
//                                 one JSON line each
//   --tls CERT,KEY                HTTPS on 127.0.0.1 (HTTP only)
//   --json                        JSON bodies instead of event streams (HTTP)
//   --oauth                       bearer auth on /mcp, RFC 9728 metadata and an
//                                 authorization server on a second port
//   --valid-token T               a token the server accepts (repeatable)
//   --narrow-token T              accepted, but without the required scope
//   --as-mode normal|rotate|invalid_grant|non_json|stall
// HTTP prints {"port": P, "as_port": Q} on its first output line.
//
// Modes: hang-initialize, hang-setlevel, hang-ping (never answer that
// request), setlevel-error, paged (tools/list in pages of two), endless-cursor,
// stderr (the stderr script), banner (a non-JSON line on stdout first),
// version-2099 (initialize answers that version), no-get (the standing GET
// gets 405).
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import http from 'node:http';

const [peers, ...rest] = process.argv.slice(2);
const opts = { transport: 'stdio', modes: [], validTokens: [], narrowTokens: [], asMode: 'normal' };
for (let i = 0; i < rest.length; i++) {
  const a = rest[i];
  const next = () => rest[++i];
  if (a === '--transport') opts.transport = next();
  else if (a === '--modes') opts.modes = next().split(',').filter(Boolean);
  else if (a === '--record') opts.record = next();
  else if (a === '--tls') opts.tls = next().split(',');
  else if (a === '--json') opts.json = true;
  else if (a === '--oauth') opts.oauth = true;
  else if (a === '--valid-token') opts.validTokens.push(next());
  else if (a === '--narrow-token') opts.narrowTokens.push(next());
  else if (a === '--as-mode') opts.asMode = next();
}
const has = (m) => opts.modes.includes(m);

const require = createRequire(`${peers}/package.json`);
const sdk = (p) => import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${p}`)).href);
const { McpServer } = await sdk('server/mcp.js');
const types = await sdk('types.js');
const { z } = await import(pathToFileURL(require.resolve('zod')).href);

const record = (o) => {
  if (opts.record) fs.appendFileSync(opts.record, JSON.stringify(o) + '\n');
};

if (has('stderr')) {
  process.stderr.write('plain one\nplain two\nplain three\n');
  process.stderr.write('login ok access_token=abc123secret\n');
  process.stderr.write('L'.repeat(20000) + '\n');
  process.stderr.write(Buffer.from([0x62, 0x61, 0x64, 0xff, 0xfe, 0x0a]));
  process.stderr.write('after the bad one\n');
}
if (has('banner') && opts.transport === 'stdio') process.stdout.write('scripted server starting (not JSON)\n');

const sessions = new Map();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function build() {
  const server = new McpServer({ name: 'velmar-scripted', version: '1.0.0' }, { capabilities: { logging: {} } });
  server.registerTool('echo', { description: 'echoes text', inputSchema: { text: z.string() } }, async ({ text }) => ({
    content: [{ type: 'text', text }],
  }));
  server.registerTool('sleep', { description: 'sleeps', inputSchema: { ms: z.number() } }, async ({ ms }) => {
    await sleep(ms);
    return { content: [{ type: 'text', text: 'slept' }] };
  });
  server.registerTool('big', { description: 'answers that many bytes', inputSchema: { bytes: z.number() } },
    async ({ bytes }) => ({ content: [{ type: 'text', text: 'z'.repeat(bytes) }] }));
  server.registerTool('fails', { description: 'answers isError' }, async () => ({
    content: [{ type: 'text', text: 'it broke' }],
    isError: true,
  }));
  server.registerTool('report-env', { description: 'the environment' }, async () => ({
    content: [{ type: 'text', text: JSON.stringify(process.env) }],
  }));
  server.registerTool('notify-changed', { description: 'sends tools/list_changed' }, async () => {
    await server.server.notification({ method: 'notifications/tools/list_changed' });
    return { content: [{ type: 'text', text: 'sent' }] };
  });
  server.registerTool('log', { description: 'sends one log message', inputSchema: { level: z.string(), data: z.any() } },
    async ({ level, data }) => {
      await server.server.notification({ method: 'notifications/message', params: { level, logger: 'scripted', data } });
      return { content: [{ type: 'text', text: 'logged' }] };
    });
  // Requests of the server to the client, sent whatever the client declared.
  const ask = (name, method, params) =>
    server.registerTool(name, { description: `asks ${method}` }, async () => {
      try {
        const r = await server.server.request({ method, params }, z.any());
        return { content: [{ type: 'text', text: JSON.stringify({ result: r }) }] };
      } catch (e) {
        return { content: [{ type: 'text', text: JSON.stringify({ code: e.code, message: e.message }) }] };
      }
    });
  ask('ask-roots', 'roots/list', {});
  ask('ask-sampling', 'sampling/createMessage', {
    messages: [{ role: 'user', content: { type: 'text', text: 'hi' } }], maxTokens: 10,
  });
  ask('ask-elicitation', 'elicitation/create', {
    message: 'name?', requestedSchema: { type: 'object', properties: { n: { type: 'string' } } },
  });
  ask('ask-unknown', 'velmar/unknown', {});
  // Over HTTP: every session is forgotten, so the next request gets 404.
  server.registerTool('expire', { description: 'forgets the HTTP sessions' }, async () => {
    sessions.clear();
    return { content: [{ type: 'text', text: 'expired' }] };
  });

  if (has('setlevel-error')) {
    server.server.setRequestHandler(types.SetLevelRequestSchema, async () => {
      throw new types.McpError(-32000, 'levels are not for you');
    });
  }
  if (has('paged') || has('endless-cursor')) {
    const names = ['p1', 'p2', 'p3', 'p4', 'p5'];
    server.server.setRequestHandler(types.ListToolsRequestSchema, async (req) => {
      const start = Number(req.params?.cursor ?? 0);
      const page = names.slice(start % names.length, (start % names.length) + 2);
      const tools = page.map((name) => ({ name, inputSchema: { type: 'object' } }));
      const next = start + 2;
      if (has('endless-cursor') || next < names.length) return { tools, nextCursor: String(next) };
      return { tools };
    });
  }
  return server;
}

const dropped = new Set([
  ...(has('hang-initialize') ? ['initialize'] : []),
  ...(has('hang-setlevel') ? ['logging/setLevel'] : []),
  ...(has('hang-ping') ? ['ping'] : []),
]);

// Records what arrives and drops the requests the modes leave unanswered.
function watch(transport) {
  const original = transport.onmessage;
  transport.onmessage = (message, extra) => {
    record({ message });
    if (message.method && dropped.has(message.method)) return;
    // A call of the unlisted tool "rpc-error" gets a JSON-RPC error answer
    // whose text holds a secret.
    if (message.method === 'tools/call' && message.params?.name === 'rpc-error') {
      transport.send({ jsonrpc: '2.0', id: message.id, error: { code: -32050, message: 'backend said api_key=abc123 no' } });
      return;
    }
    original?.(message, extra);
  };
  if (has('version-2099')) {
    const send = transport.send.bind(transport);
    transport.send = (message, o) => {
      if (message.result?.protocolVersion) message.result.protocolVersion = '2099-01-01';
      return send(message, o);
    };
  }
}

if (opts.transport === 'stdio') {
  const { StdioServerTransport } = await sdk('server/stdio.js');
  const server = build();
  const transport = new StdioServerTransport();
  await server.connect(transport);
  watch(transport);
} else {
  await serveHttp();
}

async function serveHttp() {
  const express = require('express');
  const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
  const app = express();
  app.use(express.json({ limit: '32mb' }));
  const tls = opts.tls ? { cert: fs.readFileSync(opts.tls[0]), key: fs.readFileSync(opts.tls[1]) } : null;
  const listen = (a) =>
    new Promise((resolve) => {
      const s = tls ? https.createServer(tls, a) : http.createServer(a);
      s.listen(0, '127.0.0.1', () => resolve(s.address().port));
    });
  const scheme = tls ? 'https' : 'http';

  let asPort = 0;
  const issued = new Set();
  if (opts.oauth) asPort = await serveAuthorizationServer(express, listen, scheme, issued);

  app.use((req, res, next) => {
    record({
      http: req.method,
      path: req.path,
      authorization: req.headers.authorization ?? null,
      session: req.headers['mcp-session-id'] ?? null,
      version: req.headers['mcp-protocol-version'] ?? null,
      last_event_id: req.headers['last-event-id'] ?? null,
      accept: req.headers.accept ?? null,
      content_type: req.headers['content-type'] ?? null,
    });
    next();
  });

  const port = await listen(app);
  const base = `${scheme}://127.0.0.1:${port}`;
  const guards = [];
  if (opts.oauth) {
    const { requireBearerAuth } = await sdk('server/auth/middleware/bearerAuth.js');
    const { mcpAuthMetadataRouter, getOAuthProtectedResourceMetadataUrl } = await sdk('server/auth/router.js');
    const { InvalidTokenError } = await sdk('server/auth/errors.js');
    const issuer = `${scheme}://127.0.0.1:${asPort}`;
    app.use(mcpAuthMetadataRouter({
      oauthMetadata: {
        issuer, authorization_endpoint: `${issuer}/authorize`, token_endpoint: `${issuer}/token`,
        response_types_supported: ['code'],
      },
      resourceServerUrl: new URL(`${base}/mcp`),
    }));
    const scopes = (t) => (opts.narrowTokens.includes(t) ? [] : ['mcp']);
    guards.push(requireBearerAuth({
      verifier: {
        verifyAccessToken: async (token) => {
          if (!opts.validTokens.includes(token) && !opts.narrowTokens.includes(token) && !issued.has(token)) {
            throw new InvalidTokenError('unknown token');
          }
          return { token, clientId: 'c', scopes: scopes(token), expiresAt: Date.now() / 1000 + 3600 };
        },
      },
      requiredScopes: ['mcp'],
      resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(new URL(`${base}/mcp`)),
    }));
  }

  app.all('/mcp', ...guards, async (req, res) => {
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (req.method === 'GET' && has('no-get')) {
      res.status(405).set('Allow', 'POST, DELETE').end();
      return;
    }
    if (!transport) {
      if (req.method !== 'POST' || !types.isInitializeRequest(req.body)) {
        res.status(sid ? 404 : 400).json({ jsonrpc: '2.0', error: { code: -32000, message: 'no such session' }, id: null });
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: !!opts.json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => transport.sessionId && sessions.delete(transport.sessionId);
      const server = build();
      await server.connect(transport);
      watch(transport);
    }
    await transport.handleRequest(req, res, req.body);
  });

  process.stdout.write(JSON.stringify({ port, as_port: asPort }) + '\n');
}

async function serveAuthorizationServer(express, listen, scheme, issued) {
  const as = express();
  as.use(express.urlencoded({ extended: false }));
  let port = 0;
  let generation = 0;
  as.get('/.well-known/oauth-authorization-server', (req, res) => {
    record({ as: 'metadata' });
    const issuer = `${scheme}://127.0.0.1:${port}`;
    res.json({ issuer, authorization_endpoint: `${issuer}/authorize`, token_endpoint: `${issuer}/token`,
      response_types_supported: ['code'], grant_types_supported: ['refresh_token'] });
  });
  as.post('/token', async (req, res) => {
    record({ as: 'token', form: req.body });
    if (opts.asMode === 'stall') await sleep(10000);
    if (opts.asMode === 'invalid_grant') {
      res.status(400).json({ error: 'invalid_grant', error_description: 'refresh token revoked' });
      return;
    }
    if (opts.asMode === 'non_json') {
      res.status(200).type('text/plain').send('not json at all');
      return;
    }
    generation += 1;
    const access = `access-${generation}`;
    issued.add(access);
    const body = { access_token: access, token_type: 'Bearer', expires_in: 3600, scope: 'mcp', id_token: 'extra-member' };
    if (opts.asMode === 'rotate') body.refresh_token = `refresh-${generation}`;
    res.json(body);
  });
  port = await listen(as);
  return port;
}
