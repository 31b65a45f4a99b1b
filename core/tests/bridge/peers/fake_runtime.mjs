// A stand-in for the AgentCore runtime's shell WebSocket, for the bridge
// tests. It serves wss on 127.0.0.1 with the test certificate, refuses an
// upgrade whose address, shell id or SigV4 signature is wrong (the signature
// is recomputed with @smithy/signature-v4), and emulates a terminal running
// an ACP agent: it echoes input until "stty -echo", prints prompt noise and
// ANSI escapes, sends stderr on channel 2, and chops all output into frames
// of 1 to 7 bytes, so lines and UTF-8 characters are split across frames.
//
// argv: peersDir certFile keyFile wrongCertFile wrongKeyFile portFile logFile accessKeyId secretKey region
// The agent's behaviour is picked by "--scenario=NAME" in the launched
// command; every upgrade, input line and close is appended to logFile as one
// JSON object per line. The server stops when its standard input closes.
import fs from 'node:fs';
import https from 'node:https';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const [peersDir, certFile, keyFile, wrongCertFile, wrongKeyFile, portFile, logFile, accessKeyId, secretKey, region] =
  process.argv.slice(2);
const require = createRequire(`${peersDir}/package.json`);
const { WebSocketServer } = require('ws');
const { SignatureV4 } = require('@smithy/signature-v4');
const { HttpRequest } = require('@smithy/protocol-http');
const { Sha256 } = require('@aws-crypto/sha256-js');

const log = (obj) => fs.appendFileSync(logFile, JSON.stringify(obj) + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let connections = 0;

const LAUNCH_PREFIX =
  'stty -echo 2>/dev/null; mkdir -p /tmp/kiro-cli && cp -n /mnt/agent/.local/share/kiro-cli/data.sqlite3 /tmp/kiro-cli/ 2>/dev/null; export XDG_DATA_HOME=/tmp; exec ';

async function checkSignature(req, url) {
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return `malformed authorization header`;
  const [, akid, , scopeRegion, service, signedHeaders] = m;
  if (akid !== accessKeyId) return `unknown access key`;
  if (scopeRegion !== region || service !== 'bedrock-agentcore') return `wrong scope ${scopeRegion}/${service}`;
  if (signedHeaders !== 'host;x-amz-date;x-amzn-bedrock-agentcore-runtime-session-id' &&
      signedHeaders !== 'host;x-amz-date;x-amz-security-token;x-amzn-bedrock-agentcore-runtime-session-id') {
    return `unexpected signed headers ${signedHeaders}`;
  }
  const d = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(req.headers['x-amz-date'] || '');
  if (!d) return 'bad x-amz-date';
  const signingDate = new Date(Date.UTC(+d[1], +d[2] - 1, +d[3], +d[4], +d[5], +d[6]));
  const query = {};
  for (const [k, v] of url.searchParams) query[k] = v;
  const hostHeader = req.headers.host;
  const [hostname, port] = hostHeader.split(':');
  const request = new HttpRequest({
    method: 'GET', protocol: 'https:', hostname, port: port ? Number(port) : undefined,
    path: url.pathname, query,
    headers: { host: hostHeader, 'x-amzn-bedrock-agentcore-runtime-session-id': req.headers['x-amzn-bedrock-agentcore-runtime-session-id'] },
  });
  const signer = new SignatureV4({
    credentials: { accessKeyId, secretAccessKey: secretKey, sessionToken: req.headers['x-amz-security-token'] },
    region, service: 'bedrock-agentcore', sha256: Sha256, uriEscapePath: true, applyChecksum: false,
  });
  const signed = await signer.sign(request, { signingDate });
  return signed.headers.authorization === auth ? null : 'signature mismatch';
}

function checkAddress(req, url) {
  const pm = /^\/runtimes\/([^/]+)\/ws\/shells$/.exec(url.pathname);
  if (!pm) return `bad path ${url.pathname}`;
  if (/[:/]/.test(pm[1])) return 'ARN not encoded';
  const sid = req.headers['x-amzn-bedrock-agentcore-runtime-session-id'];
  if (!sid) return 'no runtime session id';
  const keys = [...url.searchParams.keys()].join(',');
  if (keys !== 'qualifier,shellId' || url.searchParams.get('qualifier') !== 'DEFAULT') return `bad query ${url.search}`;
  const want = 'vlm-' + crypto.createHash('sha256').update(sid).digest('hex').slice(0, 16);
  if (url.searchParams.get('shellId') !== want) return 'shell id does not match the session id';
  return null;
}

// One terminal with its agent.
function terminal(ws, conn, rawHeaders) {
  let seed = conn * 7919 + 17;
  const rand = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed; };
  let sending = Promise.resolve();
  const frames = (channel, bytes) => {
    sending = sending.then(async () => {
      for (let i = 0; i < bytes.length;) {
        const n = 1 + (rand() % 7);
        if (ws.readyState !== ws.OPEN) return;
        ws.send(Buffer.concat([Buffer.from([channel]), bytes.subarray(i, i + n)]));
        i += n;
      }
    });
    return sending;
  };
  const out = (text) => frames(1, Buffer.from(text, 'utf8'));
  const err = (text) => frames(2, Buffer.from(text, 'utf8'));
  const reply = (obj) => out(`\x1b[0m${JSON.stringify({ jsonrpc: '2.0', ...obj })}\r\n`);
  const close = async () => { await sending; ws.close(1000, 'bye'); };

  let echo = true, launched = false, scenario = 'default', options = {};
  let agentSession = `remote-sess-${conn}`;
  let initCount = 0;
  const waiters = [];  // [predicate, resolve]
  const waitFor = (pred) => new Promise((resolve) => waiters.push([pred, resolve]));

  async function onPrompt(msg) {
    const id = msg.id;
    const sessionId = msg.params?.sessionId;
    const text = (msg.params?.prompt || []).map((b) => b.text ?? '').join('');
    const chunk = (t) => reply({ method: 'session/update', params: { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: t } } } });
    // In the default scenario the prompt text picks the behaviour.
    const mode = scenario !== 'default' ? scenario : text === 'wait' ? 'cancel' : text === 'ask' ? 'permission' : 'default';
    switch (mode) {
      case 'close-on-prompt': return close();
      case 'silent': return;
      case 'error-prompt': return reply({ id, error: { code: -32603, message: 'remote boom' } });
      case 'permission': {
        reply({ id: 'perm-1', method: 'session/request_permission', params: { sessionId, options: [{ optionId: 'allow_once', kind: 'allow_once', name: 'Allow' }] } });
        const answer = await waitFor((m) => m.id === 'perm-1' && m.method === undefined);
        await chunk(`permission: ${answer.result?.outcome?.optionId ?? 'none'}`);
        return reply({ id, result: { stopReason: 'end_turn' } });
      }
      case 'cancel': {
        await chunk('working...');
        await waitFor((m) => m.method === 'session/cancel');
        return reply({ id, result: { stopReason: 'cancelled' } });
      }
      case 'slow-output': {
        // Output more often than the silence limit, for longer than it.
        for (let i = 0; i < (options.ticks || 4); i++) { await sleep(options.every || 100); await chunk(`tick ${i}`); }
        return reply({ id, result: { stopReason: 'end_turn' } });
      }
      default: {
        await out('\x1b[32mthinking...\x1b[0m\r\n');
        await chunk(`you said: ${text} — héllo wörld ✓ 日本語 🎉`);
        await err('  remote warning  \n');
        await out('{noise} ');
        await chunk(`session ${sessionId}`);
        return reply({ id, result: { stopReason: 'end_turn' } });
      }
    }
  }

  async function onAgentLine(line) {
    let msg;
    try { msg = JSON.parse(line); } catch { return out(`sh: ${line}: command not found\r\n`); }
    for (let i = 0; i < waiters.length; i++) {
      if (waiters[i][0](msg)) { const [, resolve] = waiters.splice(i, 1)[0]; resolve(msg); return; }
    }
    if (msg.method === 'initialize') {
      initCount++;
      if (scenario === 'close-before-init') return close();
      if (scenario === 'init-error') return reply({ id: msg.id, error: { code: -32603, message: 'not ready' } });
      if (scenario === 'late-init') {
        if (initCount > 1) return;
        await sleep(options.delay || 500);
      }
      return reply({ id: msg.id, result: { protocolVersion: 1, agentCapabilities: {}, agentInfo: { name: 'remote-agent' } } });
    }
    if (msg.method === 'session/new') {
      if (scenario === 'close-before-new') return close();
      if (scenario === 'no-session-id') return reply({ id: msg.id, result: {} });
      if (scenario === 'silent-new') return;
      return reply({ id: msg.id, result: { sessionId: agentSession } });
    }
    if (msg.method === 'session/prompt') return onPrompt(msg);
  }

  let buffer = '';
  ws.on('message', (data, isBinary) => {
    if (!isBinary) { log({ conn, event: 'text_frame' }); return; }
    if (data.length < 1 || data[0] !== 0) { log({ conn, event: 'bad_channel', channel: data[0] }); return; }
    buffer += data.subarray(1).toString('utf8');
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      log({ conn, event: 'stdin', line });
      if (echo) out(line + '\r\n');
      if (!launched) {
        launched = true;
        if (!line.startsWith(LAUNCH_PREFIX)) { log({ conn, event: 'bad_launch' }); continue; }
        if (line.includes('stty -echo')) echo = false;
        const command = line.slice(LAUNCH_PREFIX.length);
        const sm = /--scenario=(\S+)/.exec(command);
        if (sm) scenario = sm[1];
        for (const om of command.matchAll(/--(delay|ticks|every)=(\d+)/g)) options[om[1]] = Number(om[2]);
        continue;
      }
      onAgentLine(line);
    }
  });
  ws.on('close', (code) => log({ conn, event: 'close', code }));
  log({ conn, event: 'upgrade', rawHeaders });
  out('\x1b[?2004hsh-5.2$ ');
}

function serve(cert, key) {
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', async (req, socket, head) => {
    const url = new URL(req.url, 'https://runtime.invalid');
    const problem = checkAddress(req, url) ?? await checkSignature(req, url);
    if (problem) {
      log({ event: 'rejected', reason: problem });
      socket.end(`HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: ${problem.length}\r\nConnection: close\r\n\r\n${problem}`);
      return;
    }
    const conn = ++connections;
    wss.handleUpgrade(req, socket, head, (ws) => terminal(ws, conn, req.rawHeaders));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const port = await serve(certFile, keyFile);
const wrongPort = await serve(wrongCertFile, wrongKeyFile);
fs.writeFileSync(portFile + '.tmp', JSON.stringify({ port, wrongPort }));
fs.renameSync(portFile + '.tmp', portFile);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
