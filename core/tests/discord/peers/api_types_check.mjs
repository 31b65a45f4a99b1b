// Checks a record of the broker's Discord traffic against discord-api-types,
// Discord's published numbers and routes, so that neither the client nor the
// tests' fake rests on a guessed number.
//
//   node api_types_check.mjs <peers dir> <record.json>
//
// The record (written by core/tests/discord/api_types_test.cpp):
//   {"api_base": text, "intents": n, "ids": {channel, thread, message, guild, application, interaction},
//    "gateway": [{"from": "broker"|"fake", "conn": n, "frame": {...}}],
//    "closes": [{"code": n, "outcome": "auth"|"intents"|"fatal"|"identify"|"resume"}],
//    "rest": [{"method": text, "path": text, "body": value|null, "payload_json": value|null}],
//    "commands": [...], "components": [...], "usage_embed": {...},
//    "constants": {name: n}}
// Prints one line per failed check and exits 1 when there is any.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(`${process.argv[2]}/package.json`);
const d = require('discord-api-types/v10');
const rec = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const eq = (got, want, what) => check(got === want, `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);

// ---- the API version and the intents ----
check(rec.api_base.endsWith(`/api/v${d.APIVersion}`), `api base ${rec.api_base} is not /api/v${d.APIVersion}`);
const B = d.GatewayIntentBits;
eq(rec.intents, B.Guilds | B.GuildMessages | B.GuildMessageReactions | B.DirectMessages | B.MessageContent, 'intents');

// ---- gateway frames, both ways ----
const Op = d.GatewayOpcodes;
const brokerOps = new Set([Op.Heartbeat, Op.Identify, Op.PresenceUpdate, Op.Resume]);
const fakeOps = new Set([Op.Dispatch, Op.Heartbeat, Op.Reconnect, Op.InvalidSession, Op.Hello, Op.HeartbeatAck]);
const dispatchNames = new Set(Object.values(d.GatewayDispatchEvents));
const seen = new Set();
for (const { from, frame } of rec.gateway) {
  seen.add(`${from}:${frame.op}`);
  if (from === 'broker') {
    check(brokerOps.has(frame.op), `the broker sent op ${frame.op}, which a client does not send`);
    if (frame.op === Op.Identify) {
      const i = frame.d;
      eq(typeof i.token, 'string', 'identify token');
      eq(i.intents, rec.intents, 'identify intents');
      for (const k of ['os', 'browser', 'device']) eq(typeof i.properties?.[k], 'string', `identify properties.${k}`);
      eq(JSON.stringify(i.shard), '[0,1]', 'identify shard');
      if (i.presence) {
        eq(i.presence.status, d.PresenceUpdateStatus.Online, 'identify presence status');
        for (const a of i.presence.activities) eq(a.type, d.ActivityType.Custom, 'identify activity type');
      }
    } else if (frame.op === Op.PresenceUpdate) {
      eq(frame.d.status, d.PresenceUpdateStatus.Online, 'presence status');
      eq(frame.d.since, null, 'presence since');
      eq(frame.d.afk, false, 'presence afk');
      for (const a of frame.d.activities) {
        eq(a.type, d.ActivityType.Custom, 'presence activity type');
        eq(typeof a.state, 'string', 'presence activity state');
      }
    } else if (frame.op === Op.Resume) {
      for (const k of ['token', 'session_id']) eq(typeof frame.d[k], 'string', `resume ${k}`);
      eq(typeof frame.d.seq, 'number', 'resume seq');
    } else if (frame.op === Op.Heartbeat) {
      check(frame.d === null || typeof frame.d === 'number', `heartbeat d ${JSON.stringify(frame.d)}`);
    }
  } else {
    check(fakeOps.has(frame.op), `the fake sent op ${frame.op}, which Discord does not send`);
    if (frame.op === Op.Dispatch) check(dispatchNames.has(frame.t), `the fake sent the unknown event ${frame.t}`);
    if (frame.op === Op.Hello) eq(typeof frame.d.heartbeat_interval, 'number', 'hello interval');
  }
}
for (const want of [`broker:${Op.Identify}`, `broker:${Op.Heartbeat}`, `broker:${Op.PresenceUpdate}`,
  `broker:${Op.Resume}`, `fake:${Op.Hello}`, `fake:${Op.HeartbeatAck}`, `fake:${Op.Reconnect}`]) {
  check(seen.has(want), `no frame ${want} in the record`);
}

// ---- what the client does with each close code ----
const C = d.GatewayCloseCodes;
const expected = new Map([
  [C.AuthenticationFailed, 'auth'], [C.DisallowedIntents, 'intents'],
  [C.InvalidShard, 'fatal'], [C.ShardingRequired, 'fatal'], [C.InvalidAPIVersion, 'fatal'], [C.InvalidIntents, 'fatal'],
  [C.InvalidSeq, 'identify'], [C.SessionTimedOut, 'identify'],
  [C.UnknownError, 'resume'], [C.UnknownOpcode, 'resume'], [C.DecodeError, 'resume'], [C.RateLimited, 'resume'],
  [C.NotAuthenticated, 'resume'], [C.AlreadyAuthenticated, 'resume'],
]);
for (const { code, outcome } of rec.closes) {
  check(expected.has(code), `close ${code} is not one of Discord's`);
  if (expected.has(code)) eq(outcome, expected.get(code), `outcome of close ${code}`);
}
for (const code of [C.AuthenticationFailed, C.DisallowedIntents, C.InvalidSeq, C.SessionTimedOut, C.InvalidShard]) {
  check(rec.closes.some((c) => c.code === code), `close ${code} was not tried`);
}

// ---- REST routes ----
const R = d.Routes;
const id = rec.ids;
const emoji = encodeURIComponent('👀');
const token = id.token;
const routes = [
  ['GET', R.gatewayBot()],
  ['GET', R.channel(id.channel)],
  ['PATCH', R.channel(id.thread)],
  ['GET', R.channelMessages(id.channel)],
  ['POST', R.channelMessages(id.thread)],
  ['PATCH', R.channelMessage(id.thread, id.message)],
  ['DELETE', R.channelMessage(id.thread, id.message)],
  ['PUT', R.channelMessageOwnReaction(id.channel, id.message, emoji)],
  ['DELETE', R.channelMessageOwnReaction(id.channel, id.message, emoji)],
  ['POST', R.threads(id.channel, id.message)],
  ['GET', R.guildRoles(id.guild)],
  ['PUT', R.applicationCommands(id.application)],
  ['PUT', R.applicationGuildCommands(id.application, id.guild)],
  ['POST', R.interactionCallback(id.interaction, token)],
  ['PATCH', R.webhookMessage(id.application, token, '@original')],
  ['POST', R.webhook(id.application, token)],
];
const decoded = (p) => decodeURIComponent(p.split('?')[0]);
const known = new Set(routes.map(([m, p]) => `${m} ${decoded(p)}`));
const used = new Set(rec.rest.map((r) => `${r.method} ${decoded(r.path)}`));
for (const r of rec.rest) check(known.has(`${r.method} ${decoded(r.path)}`), `${r.method} ${r.path} is not a route of Discord's`);
for (const k of known) check(used.has(k), `the route ${k} was not exercised`);

// ---- bodies ----
const T = d.InteractionResponseType;
const Flags = d.MessageFlags;
const K = d.ComponentType;
const callbacks = rec.rest.filter((r) => r.path.endsWith('/callback'));
const types = new Set(callbacks.map((r) => r.body.type));
for (const t of [T.ChannelMessageWithSource, T.DeferredChannelMessageWithSource, T.DeferredMessageUpdate, T.UpdateMessage]) {
  check(types.has(t), `no interaction response of type ${t}`);
}
for (const r of callbacks) {
  check(Object.values(T).includes(r.body.type), `interaction response type ${r.body.type}`);
  if (r.body.type === T.ChannelMessageWithSource || r.body.type === T.DeferredChannelMessageWithSource) {
    eq(r.body.data.flags, Flags.Ephemeral, 'ephemeral flag');
  }
}
const components = (list, where) => {
  for (const row of list) {
    eq(row.type, K.ActionRow, `${where}: row type`);
    for (const c of row.components) {
      check(c.type === K.StringSelect || c.type === K.Button, `${where}: component type ${c.type}`);
      if (c.type === K.Button) eq(c.style, d.ButtonStyle.Secondary, `${where}: button style`);
      if (c.type === K.StringSelect) check(Array.isArray(c.options) && c.options.length <= 25, `${where}: select options`);
      check(typeof c.custom_id === 'string' && c.custom_id.length > 0, `${where}: custom_id`);
    }
  }
};
components(rec.components, 'menus');
for (const r of callbacks) if (r.body.data?.components) components(r.body.data.components, 'update');
const file = rec.rest.find((r) => r.payload_json);
check(!!file, 'no follow-up with a file');
if (file) {
  eq(file.payload_json.flags, Flags.Ephemeral, 'file follow-up flags');
  eq(file.payload_json.attachments?.[0]?.id, 0, 'file follow-up attachment id');
}
for (const r of rec.rest) {
  const mentions = r.body?.allowed_mentions ?? r.body?.data?.allowed_mentions;
  if (mentions) for (const p of mentions.parse) check(['users', 'roles', 'everyone'].includes(p), `allowed_mentions parse ${p}`);
}

// ---- slash commands ----
const O = d.ApplicationCommandOptionType;
eq(rec.commands.length, 9, 'command count');
for (const c of rec.commands) {
  eq(c.type ?? d.ApplicationCommandType.ChatInput, d.ApplicationCommandType.ChatInput, `${c.name}: type`);
  check(/^[-_\p{Ll}\p{N}]{1,32}$/u.test(c.name), `${c.name}: not a valid command name`);
  check(c.description.length >= 1 && c.description.length <= 100, `${c.name}: description length`);
  for (const o of c.options ?? []) {
    check([O.String, O.Integer, O.Boolean].includes(o.type), `${c.name}.${o.name}: option type ${o.type}`);
    check(o.description.length <= 100, `${c.name}.${o.name}: description length`);
  }
}

// ---- the usage embed's colours and the numbers the broker reads ----
check([0x2ecc71, 0xe74c3c].includes(rec.usage_embed.color), `usage embed colour ${rec.usage_embed.color}`);
const want = {
  interaction_command: d.InteractionType.ApplicationCommand,
  interaction_component: d.InteractionType.MessageComponent,
  channel_dm: d.ChannelType.DM,
  channel_group_dm: d.ChannelType.GroupDM,
  mention_everyone: Number(d.PermissionFlagsBits.MentionEveryone),
};
for (const [k, v] of Object.entries(want)) eq(rec.constants[k], v, `constant ${k}`);

for (const f of failures) console.log(f);
console.log(`${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
