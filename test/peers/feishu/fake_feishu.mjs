// A fake of the Feishu open platform's intake side on one loopback port:
// - POST /open-apis/auth/v3/tenant_access_token/internal   the tenant token
// - GET  /open-apis/bot/v3/info                           the bot's identity
// - GET  /open-apis/contact/v3/users/{open_id}            a user's name
// - GET  /open-apis/im/v1/messages/{id}/resources/{key}   a message's media
// Every request is recorded with its headers and body.
//
//   node feishu/fake_feishu.mjs <port-file>
//
// Control (besides /__requests, /__reset and /__script of recording_fake):
// - scripts "token", "bot", "contact": a mode word per answer (see below)
// - script "resource": per answer an object {status, base64 | size, cl, ct}:
//   cl "exact" (default), "absent" (chunked), "over" (one more than sent,
//   then the connection is cut), a number (that header value as given);
//   ct a Content-Type value, or null for none
// - POST /__encrypt {key, plain}  Node crypto: AES-256-CBC under SHA-256(key),
//   random IV in front, Base64 -> {encrypt}
// - POST /__decrypt {key, encrypt} the SDK's AESCipher -> {plain} or {error}
// - POST /__sign {timestamp, nonce, key, body} -> {signature}
// - POST /__restart_tokens: the next token is "t-1" again
// The process ends when its standard input closes.
//
// Imported (open_api.mjs), it only gives its routes: intakeApi(next) ->
// {serve, control}, `next` being the scripts' reader of startFake.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import lark from '@larksuiteoapi/node-sdk';
import { send, startFake } from '../recording_fake.mjs';

export function intakeApi(next) {
  let tokenCounter = 0;

  function token(res, mode) {
    tokenCounter += 1;
    const t = `t-${tokenCounter}`;
    if (mode === 'stall') return;
    if (mode === 'notjson') return send(res, 200, '<html>', { 'content-type': 'text/html' });
    if (mode === 'nocode') return send(res, 200, { tenant_access_token: t, expire: 7200 });
    if (mode === 'notoken') return send(res, 200, { code: 0, msg: 'ok', expire: 7200 });
    if (mode === 'refused') return send(res, 400, { code: 10003, msg: 'invalid app_secret' });
    if (mode === 'status500') return send(res, 500, { code: 0, msg: 'ok', tenant_access_token: t, expire: 7200 });
    if (mode === 'huge') return send(res, 200, { code: 0, tenant_access_token: t, pad: 'x'.repeat(1100000) });
    if (mode.startsWith('expire:')) {
      const raw = mode.slice(7);
      const expire = raw === 'absent' ? undefined : raw === 'str' ? '7200' : Number(raw);
      return send(res, 200, { code: 0, msg: 'ok', tenant_access_token: t, expire });
    }
    return send(res, 200, { code: 0, msg: 'ok', tenant_access_token: t, expire: 7200 });
  }

  function resource(res, a) {
    const bytes = a.base64 !== undefined ? Buffer.from(a.base64, 'base64') : Buffer.alloc(a.size || 0, 0x61);
    const headers = {};
    if (a.ct !== null) headers['content-type'] = a.ct || 'application/octet-stream';
    const cl = a.cl === undefined ? 'exact' : a.cl;
    if (cl === 'exact') headers['content-length'] = String(bytes.length);
    else if (cl === 'over') headers['content-length'] = String(bytes.length + 1);
    else if (cl !== 'absent') headers['content-length'] = String(cl);
    res.writeHead(a.status || 200, headers);
    if (cl === 'over' || (typeof cl === 'number' && cl > bytes.length)) {
      res.write(bytes);
      setTimeout(() => res.socket.destroy(), 50);
      return;
    }
    if (typeof cl === 'number' && cl < bytes.length) {
      res.end(bytes.subarray(0, cl));
      return;
    }
    res.end(bytes);
  }

  async function serve(req, res, url) {
    const path = url.pathname;
    if (req.method === 'POST' && path === '/open-apis/auth/v3/tenant_access_token/internal') {
      return token(res, next('token', 'ok'));
    }
    if (req.method === 'GET' && path === '/open-apis/bot/v3/info') {
      const mode = next('bot', 'ok');
      if (mode === 'stall') return;
      if (mode === 'noid') return send(res, 200, { code: 0, bot: { app_name: 'b' } });
      if (mode === 'notjson') return send(res, 200, 'nope', { 'content-type': 'text/plain' });
      if (mode === 'refused') return send(res, 403, { code: 99991672, bot: { open_id: 'ou_bot' } });
      return send(res, 200, { code: 0, bot: { open_id: 'ou_bot', app_name: 'b' } });
    }
    if (req.method === 'GET' && path.startsWith('/open-apis/contact/v3/users/')) {
      const mode = next('contact', 'ok');
      if (mode === 'noname') return send(res, 200, { code: 0, data: { user: {} } });
      if (mode === 'errname') return send(res, 403, { code: 41050, data: { user: { name: 'Forbidden Fran' } } });
      if (mode === 'notjson') return send(res, 200, 'x', { 'content-type': 'text/plain' });
      return send(res, 200, { code: 0, data: { user: { name: 'Alice' } } });
    }
    if (req.method === 'GET' && path.startsWith('/open-apis/im/v1/messages/')) {
      return resource(res, next('resource', { status: 404, size: 0 }));
    }
    return send(res, 404, { code: 404, msg: 'no route' });
  }

  async function control(req, res, url, o) {
    if (url.pathname === '/__restart_tokens') {
      tokenCounter = 0;
      return send(res, 200, {});
    }
    if (url.pathname === '/__encrypt') {
      const key = crypto.createHash('sha256').update(o.key).digest();
      const iv = crypto.randomBytes(16);
      const c = crypto.createCipheriv('aes-256-cbc', key, iv);
      const out = Buffer.concat([iv, c.update(Buffer.from(o.plain, 'utf8')), c.final()]);
      return send(res, 200, { encrypt: out.toString('base64') });
    }
    if (url.pathname === '/__decrypt') {
      try {
        return send(res, 200, { plain: new lark.AESCipher(o.key).decrypt(o.encrypt) });
      } catch (e) {
        return send(res, 200, { error: String(e) });
      }
    }
    if (url.pathname === '/__sign') {
      const h = crypto.createHash('sha256').update(o.timestamp + o.nonce + o.key).update(Buffer.from(o.body, 'utf8'));
      return send(res, 200, { signature: h.digest('hex') });
    }
    return send(res, 404, {});
  }

  return { serve, control };
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const late = {};
  const api = intakeApi((route, fallback) => late.next(route, fallback));
  late.next = startFake({ portFile: process.argv[2], ...api }).next;
}
