// A fake of the Google services the Google Chat adapter talks to, on one
// loopback port (the CONNECT proxy maps www.googleapis.com,
// oauth2.googleapis.com and chat.googleapis.com to it):
// - GET  /oauth2/v3/certs            Google's signing keys (a JWK Set)
// - POST /token                      the OAuth token endpoint; the assertion is
//                                    verified with jose (aud = this URL, scope,
//                                    iss = the service account, exp - iat = 3600)
//                                    and recorded with its header and claims
// - POST /v1/{space}/messages        message sends (answer "name")
// - PATCH /v1/{message}              edits
// - GET  /v1/media/{resource}        media downloads (?alt=media)
// Every request is recorded with its headers and body.
//
//   node googlechat/fake_google.mjs <port-file>
//
// Control:
// - GET  /__requests                 the records (JSON list), POST /__reset clears them
// - POST /__script {route: [answers]} answers consumed in order per route
//   ("certs", "token", "send", "edit", "media"); after them each route's default
// - GET  /__sa_key                   the service-account key JSON (the broker's key)
// - POST /__rotate {keep}            a new signing key (kid k2, k3, ...), the old
//                                    one kept in the set only when keep is true
// - POST /__mint {claims, alg, kid, key} a token signed with the current key
//   (alg "HS256" signs with a secret; key "stranger" with a key outside the set)
// - POST /__oracle {token, audience, now} google-auth-library's verdict
//   (verifySignedJwtWithCertsAsync with the set's certificates, Google's issuer,
//   a 60 s clock skew and the clock at `now`), plus the e-mail check Google
//   documents: {ok, error}
// - POST /__media {resource, b64, mode} a media body ("exact", "absent": no
//   Content-Length, "over": a declared length of `declared` bytes and no body,
//   "short": a declared length longer than the body, then the connection closes)
// - POST /__reference {op, ...} the same call made by @googleapis/chat with its
//   rootUrl at this fake (recorded like the broker's)
// The process ends when its standard input closes.
import crypto from 'node:crypto';
import * as jose from 'jose';
import { OAuth2Client } from 'google-auth-library';
import { chat as chatApi } from '@googleapis/chat';
import { origin, send, startFake } from '../recording_fake.mjs';

const portFile = process.argv[2];
const ISSUER = 'https://accounts.google.com';
const CHAT_ACCOUNT = 'chat@system.gserviceaccount.com';
const SCOPE = 'https://www.googleapis.com/auth/chat.bot';

const rsa = () => crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
let keys = [{ kid: 'k1', ...rsa() }];
let nextKid = 2;
const stranger = rsa();
const hmacSecret = crypto.randomBytes(32);
const sa = rsa();
const saEmail = 'velmar-bot@test-project.iam.gserviceaccount.com';
const media = new Map();
let tokenCounter = 0;
let messageCounter = 0;

async function jwks() {
  const out = [];
  for (const k of keys) {
    const jwk = await jose.exportJWK(k.publicKey);
    out.push({ kty: jwk.kty, alg: 'RS256', use: 'sig', kid: k.kid, n: jwk.n, e: jwk.e });
  }
  return { keys: out };
}

async function certs(req, res) {
  const mode = next('certs', 'ok');
  if (mode === 'stall') return;
  if (mode === '500') return send(res, 500, { error: 'backend' });
  if (mode === 'notjson') return send(res, 200, '<html>certs</html>', { 'content-type': 'text/html' });
  if (mode === 'nokeys') return send(res, 200, { other: [] });
  if (mode === 'huge') return send(res, 200, { keys: [], pad: 'x'.repeat(1100000) });
  if (mode === 'deep') return send(res, 200, '{"keys":' + '['.repeat(100) + ']'.repeat(100) + '}');
  return send(res, 200, await jwks());
}

// The broker's assertion, checked as Google would; the verdict is recorded.
async function checkAssertion(form, req) {
  try {
    if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') throw new Error('grant_type');
    const assertion = form.get('assertion') || '';
    const { payload, protectedHeader } = await jose.jwtVerify(assertion, sa.publicKey, {
      audience: origin(req) + '/token',
      issuer: saEmail,
      algorithms: ['RS256'],
    });
    if (payload.scope !== SCOPE) throw new Error('scope');
    if (payload.exp - payload.iat !== 3600) throw new Error('exp - iat');
    return { ok: true, claims: payload, header: protectedHeader };
  } catch (e) {
    return { ok: false, error: String(e.message || e) };
  }
}

async function token(req, res, body, record) {
  const verdict = await checkAssertion(new URLSearchParams(body.toString('utf8')), req);
  record.assertion = verdict;
  const mode = next('token', 'ok:3600');
  if (mode === 'stall') return;
  if (!verdict.ok && !mode.startsWith('force')) {
    return send(res, 400, { error: 'invalid_grant', error_description: 'assertion refused: ' + verdict.error });
  }
  const access_token = `ya29.fake-${++tokenCounter}`;
  if (mode.startsWith('ok:') || mode.startsWith('force:')) {
    const v = mode.slice(mode.indexOf(':') + 1);
    const answer = { access_token, token_type: 'Bearer' };
    if (v !== 'absent') answer.expires_in = v === 'string' ? '3600' : Number(v);
    return send(res, 200, answer);
  }
  if (mode === 'error') return send(res, 400, { error: 'invalid_grant' });
  if (mode === 'description') return send(res, 400, { error: 'invalid_grant', error_description: 'Invalid JWT Signature.' });
  if (mode === 'html') return send(res, 502, '<html><body>Bad Gateway</body></html>', { 'content-type': 'text/html' });
  if (mode === 'huge') return send(res, 200, { access_token, expires_in: 3600, pad: 'x'.repeat(1100000) });
  return send(res, 500, { error: 'unknown script ' + mode });
}

function chat(req, res, url) {
  const path = url.pathname;
  if (req.method === 'GET' && path.startsWith('/v1/media/')) {
    const resource = decodeURIComponent(path.slice('/v1/media/'.length));
    const mode = next('media', 'serve');
    const m = media.get(resource);
    if (mode === '404' || !m) return send(res, 404, { error: { code: 404, message: 'not found' } });
    if (mode === '403') return send(res, 403, { error: { code: 403, message: 'forbidden' } });
    const bytes = Buffer.from(m.b64, 'base64');
    if (m.mode === 'absent') {
      res.writeHead(200, { 'content-type': m.type || 'application/octet-stream' });
      res.write(bytes.subarray(0, 1));
      return res.end(bytes.subarray(1));
    }
    if (m.mode === 'over') {
      res.socket.end(`HTTP/1.1 200 OK\r\nContent-Length: ${m.declared}\r\nContent-Type: image/png\r\n\r\n`);
      return;
    }
    if (m.mode === 'short') {
      res.socket.end(`HTTP/1.1 200 OK\r\nContent-Length: ${bytes.length + 100}\r\n\r\n` + bytes.toString('latin1'), 'latin1');
      return;
    }
    res.writeHead(200, { 'content-type': m.type || 'application/octet-stream', 'content-length': bytes.length });
    return res.end(bytes);
  }
  if (req.method === 'POST' && path.endsWith('/messages')) {
    const mode = next('send', 'ok');
    if (mode === 'stall') return;
    if (mode === 'empty') return send(res, 200, '');
    if (mode === 'notjson') return send(res, 200, 'sent', { 'content-type': 'text/plain' });
    if (mode === '403') return send(res, 403, { error: { code: 403, message: 'The caller does not have permission', status: 'PERMISSION_DENIED' } });
    const space = decodeURIComponent(path.slice('/v1/'.length, -'/messages'.length));
    return send(res, 200, { name: `${space}/messages/m${++messageCounter}` });
  }
  if (req.method === 'PATCH') {
    const mode = next('edit', 'ok');
    if (mode === '404') return send(res, 404, { error: { code: 404, message: 'Message not found' } });
    return send(res, 200, { name: decodeURIComponent(path.slice('/v1/'.length)) });
  }
  return send(res, 404, { error: 'no such route' });
}

async function mint(o) {
  const header = { alg: o.alg || 'RS256', typ: 'JWT' };
  if (o.kid !== null) header.kid = o.kid === undefined ? keys[keys.length - 1].kid : o.kid;
  const jwt = new jose.SignJWT(o.claims).setProtectedHeader(header);
  if (header.alg === 'HS256') return jwt.sign(hmacSecret);
  return jwt.sign(o.key === 'stranger' ? stranger.privateKey : keys[keys.length - 1].privateKey);
}

async function oracle(o) {
  const client = new OAuth2Client();
  OAuth2Client.CLOCK_SKEW_SECS_ = 60;
  const certsByKid = {};
  for (const k of keys) certsByKid[k.kid] = k.publicKey.export({ type: 'spki', format: 'pem' });
  const realGetTime = Date.prototype.getTime;
  Date.prototype.getTime = function () {
    return o.now * 1000;
  };
  try {
    const ticket = await client.verifySignedJwtWithCertsAsync(o.token, certsByKid, o.audience, [ISSUER]);
    const email = ticket.getPayload().email;
    if (email !== CHAT_ACCOUNT) return { ok: false, error: 'email' };
    return { ok: true };
  } catch (e) {
    return { ok: false, error: String(e.message || e).slice(0, 200) };
  } finally {
    Date.prototype.getTime = realGetTime;
  }
}

async function reference(o, base) {
  const api = chatApi({ version: 'v1', rootUrl: base + '/' });
  const auth = { headers: { Authorization: 'Bearer ' + o.token } };
  try {
    if (o.op === 'create') {
      const params = { parent: o.space, requestBody: o.body };
      if (o.messageReplyOption) params.messageReplyOption = o.messageReplyOption;
      await api.spaces.messages.create(params, auth);
    } else if (o.op === 'patch') {
      await api.spaces.messages.patch({ name: o.name, updateMask: 'text', requestBody: o.body }, auth);
    } else if (o.op === 'download') {
      await api.media.download({ resourceName: o.resource, alt: 'media' }, { ...auth, responseType: 'arraybuffer' });
    }
    return { ok: true };
  } catch (e) {
    return { ok: false, error: String(e.message || e).slice(0, 200) };
  }
}

async function control(req, res, url, o) {
  switch (url.pathname) {
    case '/__sa_key':
      return send(res, 200, {
        type: 'service_account',
        project_id: 'test-project',
        private_key_id: 'sa1',
        private_key: sa.privateKey.export({ type: 'pkcs8', format: 'pem' }),
        client_email: saEmail,
        client_id: '1',
        token_uri: 'https://oauth2.googleapis.com/token',
      });
    case '/__rotate':
      keys = [...(o.keep ? keys : []), { kid: `k${nextKid++}`, ...rsa() }];
      return send(res, 200, { kid: keys[keys.length - 1].kid });
    case '/__mint':
      return send(res, 200, { token: await mint(o) });
    case '/__oracle':
      return send(res, 200, await oracle(o));
    case '/__media':
      media.set(o.resource, o);
      return send(res, 200, {});
    case '/__reference':
      return send(res, 200, await reference(o, origin(req)));
  }
  return send(res, 404, { error: 'no such control' });
}

async function serve(req, res, url, body, record) {
  if (url.pathname === '/oauth2/v3/certs') return await certs(req, res);
  if (url.pathname === '/token') return await token(req, res, body, record);
  if (url.pathname.startsWith('/v1/')) return chat(req, res, url);
  return send(res, 404, { error: 'no such route' });
}

const { next } = startFake({ portFile, serve, control });
