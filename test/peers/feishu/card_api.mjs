// A fake of the Feishu open platform's reply side: the tenant token, CardKit
// cards and their elements, messages (send, reply, edit, delete) and
// reactions (add, list, delete). Every request is recorded (headers and the
// raw body, so key order shows); each route answers from its script first
// (POST /__script {route: [answer]}), else with its default.
//
// An answer is {status, body, delay_ms}: body an object (sent as JSON) or a
// string (sent as it is).
//
// POST /__reference {op, token, ...}: the same call made by the platform's
// own SDK (@larksuiteoapi/node-sdk's Client, its domain at this fake), which
// is recorded like the broker's.
//
//   node card_api.mjs <port file>
//
// Imported (open_api.mjs), it only gives its routes: cardApi(next) ->
// {handles(req, url), serve, control}, `next` being the scripts' reader of
// startFake.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import * as lark from '@larksuiteoapi/node-sdk';
import { origin, send, startFake } from '../recording_fake.mjs';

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

async function reference(o, base) {
  const client = new lark.Client({ appId: 'cli_ref', appSecret: 'ref', domain: base, disableTokenCache: true,
                                   loggerLevel: lark.LoggerLevel.fatal });
  const opts = lark.withTenantToken(o.token);
  const calls = {
    message_create: () => client.im.message.create(
      { params: { receive_id_type: 'chat_id' }, data: { receive_id: o.receive_id, msg_type: o.msg_type, content: o.content } }, opts),
    message_reply: () => client.im.message.reply(
      { path: { message_id: o.message_id }, data: { msg_type: o.msg_type, content: o.content } }, opts),
    message_update: () => client.im.message.update(
      { path: { message_id: o.message_id }, data: { msg_type: o.msg_type, content: o.content } }, opts),
    message_delete: () => client.im.message.delete({ path: { message_id: o.message_id } }, opts),
    reaction_create: () => client.im.messageReaction.create(
      { path: { message_id: o.message_id }, data: { reaction_type: { emoji_type: o.emoji_type } } }, opts),
    reaction_list: () => client.im.messageReaction.list(
      { path: { message_id: o.message_id }, params: { reaction_type: o.emoji_type } }, opts),
    reaction_delete: () => client.im.messageReaction.delete(
      { path: { message_id: o.message_id, reaction_id: o.reaction_id } }, opts),
    card_create: () => client.cardkit.v1.card.create({ data: { type: 'card_json', data: o.data } }, opts),
    card_update: () => client.cardkit.v1.card.update(
      { path: { card_id: o.card_id }, data: { card: { type: 'card_json', data: o.data }, sequence: o.sequence } }, opts),
    element_content: () => client.cardkit.v1.cardElement.content(
      { path: { card_id: o.card_id, element_id: o.element_id }, data: { content: o.content, sequence: o.sequence } }, opts),
  };
  try {
    await calls[o.op]();
    return { ok: true };
  } catch (e) {
    return { ok: false, error: String(e.message || e).slice(0, 200) };
  }
}

export function cardApi(next) {
  const handles = (req, url) => routes.some(([m, re]) => m === req.method && re.test(url.pathname));
  const control = async (req, res, url, o) => {
    if (url.pathname === '/__reference') return send(res, 200, await reference(o, origin(req)));
    return send(res, 404, { error: 'no such control route' });
  };
  const serve = async (req, res, url) => {
    const route = routes.find(([m, re]) => m === req.method && re.test(url.pathname));
    if (!route) return send(res, 404, { code: 404, msg: `no route ${req.method} ${url.pathname}` });
    const [, , name, fallback] = route;
    const answer = next(name, { status: 200, body: fallback() });
    if (answer.delay_ms) await new Promise((r) => setTimeout(r, answer.delay_ms));
    const body = answer.body === undefined ? '' : answer.body;
    if (typeof body === 'string') {
      res.writeHead(answer.status || 200, { 'content-type': 'application/json; charset=utf-8' });
      return res.end(body);
    }
    return send(res, answer.status || 200, body);
  };
  return { handles, serve, control };
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const late = {};
  const api = cardApi((route, fallback) => late.next(route, fallback));
  late.next = startFake({ portFile: process.argv[2], serve: api.serve, control: api.control }).next;
}
