// A fake of the Feishu open platform's reply side: the tenant token, CardKit
// cards and their elements, messages (send, reply, edit, delete) and
// reactions (add, list, delete). Every request is recorded (headers and the
// raw body, so key order shows); each route answers from its script first
// (POST /__script {route: [answer]}), else with its default.
//
// An answer is {status, body, delay_ms}: body an object (sent as JSON) or a
// string (sent as it is).
//
//   node card_api.mjs <port file>
import { send, startFake } from '../recording_fake.mjs';

let counter = 0;
const next_id = (prefix) => `${prefix}${++counter}`;

const routes = [
  ['POST', /^\/open-apis\/auth\/v3\/tenant_access_token\/internal$/, 'token',
    () => ({ code: 0, msg: 'ok', tenant_access_token: 't-fake-token', expire: 7200 })],
  ['POST', /^\/open-apis\/cardkit\/v1\/cards$/, 'create', () => ({ code: 0, msg: 'ok', data: { card_id: next_id('card_') } })],
  ['PUT', /^\/open-apis\/cardkit\/v1\/cards\/[^/]+\/elements\/[^/]+\/content$/, 'element', () => ({ code: 0, msg: 'ok' })],
  ['PUT', /^\/open-apis\/cardkit\/v1\/cards\/[^/]+$/, 'finish', () => ({ code: 0, msg: 'ok' })],
  ['POST', /^\/open-apis\/im\/v1\/messages$/, 'send', () => ({ code: 0, msg: 'ok', data: { message_id: next_id('om_sent') } })],
  ['POST', /^\/open-apis\/im\/v1\/messages\/[^/]+\/reply$/, 'reply',
    () => ({ code: 0, msg: 'ok', data: { message_id: next_id('om_reply') } })],
  ['POST', /^\/open-apis\/im\/v1\/messages\/[^/]+\/reactions$/, 'reaction_add', () => ({ code: 0, msg: 'ok' })],
  ['GET', /^\/open-apis\/im\/v1\/messages\/[^/]+\/reactions$/, 'reaction_list', () => ({ code: 0, data: { items: [] } })],
  ['DELETE', /^\/open-apis\/im\/v1\/messages\/[^/]+\/reactions\/[^/]+$/, 'reaction_delete', () => ({ code: 0 })],
  ['PUT', /^\/open-apis\/im\/v1\/messages\/[^/]+$/, 'edit', () => ({ code: 0, msg: 'ok' })],
  ['DELETE', /^\/open-apis\/im\/v1\/messages\/[^/]+$/, 'delete', () => ({ code: 0, msg: 'ok' })],
];

const fake = startFake({
  portFile: process.argv[2],
  control: (req, res) => send(res, 404, { error: 'no such control route' }),
  serve: async (req, res, url) => {
    const route = routes.find(([m, re]) => m === req.method && re.test(url.pathname));
    if (!route) return send(res, 404, { code: 404, msg: `no route ${req.method} ${url.pathname}` });
    const [, , name, fallback] = route;
    const answer = fake.next(name, { status: 200, body: fallback() });
    if (answer.delay_ms) await new Promise((r) => setTimeout(r, answer.delay_ms));
    const body = answer.body === undefined ? '' : answer.body;
    if (typeof body === 'string') {
      res.writeHead(answer.status || 200, { 'content-type': 'application/json; charset=utf-8' });
      return res.end(body);
    }
    return send(res, answer.status || 200, body);
  },
});
