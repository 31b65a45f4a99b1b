// A fake of the LINE WORKS services the broker talks to, on one loopback
// port (the CONNECT proxy maps www.worksapis.com, auth.worksmobile.com and
// the storage hosts to it):
// - POST /oauth2/v2.0/token          the token endpoint: the form fields must come
//                                    in the platform's order and the assertion is
//                                    verified with jose (the public half of the
//                                    broker's key, header exactly typ and alg,
//                                    iss, sub, exp - iat = 3600); the verdict is
//                                    recorded with the request
// - GET  /v1.0/bots/{id}             bot info ("botName" unless scripted "noname")
// - POST /v1.0/bots/{id}/users/{u}/messages, .../channels/{c}/messages
//                                    message sends, recorded with their bodies
// - GET  /v1.0/bots/{id}/attachments/{file}  the file, or a redirect chain
// - GET  /storage/{file}             where redirects lead
// Every request is recorded with its headers and body.
//
//   node lineworks/fake_lineworks.mjs <port-file>
//
// Control:
// - GET /__requests, POST /__reset, POST /__script {route: [answers]} (recording_fake.mjs)
//   routes: "token" ("ok:86400", "ok:120", "ok:string", "ok:-1", "ok:absent",
//   "error", "description": 200 without a token; "long400", "huge"), "bot" ("ok", "noname", "500"),
//   "send" ("ok", "401", "500", "stall": no answer), "attachment" ("serve", "404", or a redirect
//   "302:{Location}" / "304" without Location)
// - POST /__key {public_pem, client_id, service_account}: the broker's key
// - POST /__file {id, b64, type, mode}: a file body ("exact", "absent": no
//   Content-Length, "over": a declared length of `declared` bytes and no body)
// The process ends when its standard input closes.
import crypto from 'node:crypto';
import * as jose from 'jose';
import { send, startFake } from '../recording_fake.mjs';

const portFile = process.argv[2];
const FIELDS = ['grant_type', 'assertion', 'client_id', 'client_secret', 'scope'];
let key = null;
const files = new Map();
let tokenCounter = 0;

async function checkAssertion(form) {
  try {
    if (!key) throw new Error('no key registered');
    const names = [...form.keys()];
    if (JSON.stringify(names) !== JSON.stringify(FIELDS)) throw new Error('field order ' + names.join(','));
    if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') throw new Error('grant_type');
    if (form.get('client_id') !== key.client_id) throw new Error('client_id');
    if (form.get('scope') !== 'bot.message,bot.read') throw new Error('scope');
    const { payload, protectedHeader } = await jose.jwtVerify(form.get('assertion'), key.publicKey, {
      issuer: key.client_id,
      subject: key.service_account,
      algorithms: ['RS256'],
    });
    if (JSON.stringify(protectedHeader) !== '{"typ":"JWT","alg":"RS256"}') throw new Error('header');
    if (JSON.stringify(Object.keys(payload)) !== '["exp","iat","iss","sub"]') throw new Error('claim order');
    if (payload.exp - payload.iat !== 3600) throw new Error('exp - iat');
    return { ok: true, claims: payload, header: protectedHeader };
  } catch (e) {
    return { ok: false, error: String(e.message || e) };
  }
}

async function token(req, res, body, record) {
  const verdict = await checkAssertion(new URLSearchParams(body.toString('utf8')));
  record.assertion = verdict;
  const mode = next('token', 'ok:86400');
  if (!verdict.ok) return send(res, 400, { error: 'invalid_grant', error_description: 'assertion refused: ' + verdict.error });
  const access_token = `lw-token-${++tokenCounter}`;
  if (mode.startsWith('ok:')) {
    const v = mode.slice(3);
    const answer = { access_token, token_type: 'Bearer' };
    if (v === 'string') answer.expires_in = '86400';
    else if (v !== 'absent') answer.expires_in = Number(v);
    return send(res, 200, answer);
  }
  // Refusal bodies without a token, answered with 200.
  if (mode === 'error') return send(res, 200, { error: 'invalid_client' });
  if (mode === 'description') return send(res, 200, { error: 'invalid_grant', error_description: 'JWT expired' });
  if (mode === 'long400') return send(res, 400, 'é'.repeat(300), { 'content-type': 'text/plain; charset=utf-8' });
  if (mode === 'huge') return send(res, 200, { access_token, expires_in: 3600, pad: 'x'.repeat(1100000) });
  return send(res, 500, { error: 'unknown script ' + mode });
}

function serveFile(res, id) {
  const f = files.get(id);
  if (!f) return send(res, 404, { code: 'NOT_FOUND' });
  const bytes = Buffer.from(f.b64, 'base64');
  const headers = {};
  if (f.type !== undefined) headers['content-type'] = f.type;
  if (f.mode === 'absent') {
    res.writeHead(200, headers);
    res.write(bytes.subarray(0, 1));
    return res.end(bytes.subarray(1));
  }
  if (f.mode === 'over') {
    res.socket.end(`HTTP/1.1 200 OK\r\nContent-Length: ${f.declared}\r\n\r\n`);
    return;
  }
  headers['content-length'] = bytes.length;
  res.writeHead(200, headers);
  return res.end(bytes);
}

function api(req, res, url) {
  const parts = url.pathname.split('/').filter(Boolean); // v1.0 bots {id} ...
  if (req.method === 'GET' && parts.length === 3) {
    const mode = next('bot', 'ok');
    if (mode === '500') return send(res, 500, { code: 'INTERNAL' });
    if (mode === 'noname') return send(res, 200, { botId: parts[2] });
    return send(res, 200, { botId: parts[2], botName: 'Bot' });
  }
  if (req.method === 'POST' && parts.at(-1) === 'messages') {
    const mode = next('send', 'ok');
    if (mode === 'stall') return;
    if (mode === '401') return send(res, 401, { code: 'UNAUTHORIZED', description: 'token expired' });
    if (mode === '500') return send(res, 500, { code: 'INTERNAL', description: 'x'.repeat(5000) });
    res.writeHead(201);
    return res.end();
  }
  if (req.method === 'GET' && parts[3] === 'attachments') {
    const mode = next('attachment', 'serve');
    if (mode === '404') return send(res, 404, { code: 'NOT_FOUND' });
    if (mode === '304') {
      res.writeHead(304);
      return res.end();
    }
    if (mode.startsWith('302:')) {
      res.writeHead(302, { location: mode.slice(4).replace('{file}', parts[4]) });
      return res.end();
    }
    return serveFile(res, parts[4]);
  }
  return send(res, 404, { error: 'no such route' });
}

async function control(req, res, url, o) {
  switch (url.pathname) {
    case '/__key':
      key = { publicKey: crypto.createPublicKey(o.public_pem), client_id: o.client_id, service_account: o.service_account };
      return send(res, 200, {});
    case '/__file':
      files.set(o.id, o);
      return send(res, 200, {});
  }
  return send(res, 404, { error: 'no such control' });
}

async function serve(req, res, url, body, record) {
  if (url.pathname === '/oauth2/v2.0/token') return await token(req, res, body, record);
  if (url.pathname.startsWith('/v1.0/bots/')) return api(req, res, url);
  if (url.pathname.startsWith('/storage/')) {
    const mode = next('storage', 'serve');
    if (mode.startsWith('302:')) {
      res.writeHead(302, { location: mode.slice(4) });
      return res.end();
    }
    return serveFile(res, url.pathname.slice('/storage/'.length));
  }
  return send(res, 404, { error: 'no such route' });
}

const { next } = startFake({ portFile, serve, control });
