// A fake of the Bot Framework services the Teams adapter talks to, on one
// loopback port (the CONNECT proxy maps login.botframework.com,
// login.microsoftonline.com and smba.trafficmanager.net to it):
// - GET  /v1/.well-known/openidconfiguration  the OpenID document ("jwks_uri")
// - GET  /v1/.well-known/keys                 the signing keys with endorsements
// - POST /{tenant}/oauth2/v2.0/token          the client-credentials token endpoint
// - POST .../v3/conversations/{id}/activities the Connector (any path prefix)
// Every request is recorded with its headers and body.
//
//   node teams/fake_teams.mjs <port-file>
//
// Control:
// - GET  /__requests, POST /__reset            as the Google fake
// - POST /__script {route: [answers]}          "openid", "keys", "token", "connector"
// - POST /__endorsements {list}                the current key's endorsements
//                                              (null: the member is left out)
// - POST /__rotate {keep}                      a new signing key
// - POST /__mint {claims, alg, kid, key}       a Bot Framework token (RS256, RS384,
//                                              RS512; key "stranger" outside the set)
// - POST /__oracle {auth, activity, appId}     botframework-connector's verdict:
//   JwtTokenValidation.authenticateRequest with ChannelValidation's OpenID
//   endpoint at this fake: {ok, error}
// - POST /__reference {serviceUrl, conversationId, activity} the same send made
//   by ConnectorClient with anonymous credentials (recorded like the broker's)
// The process ends when its standard input closes.
import crypto from 'node:crypto';
import * as jose from 'jose';
import {
  ChannelValidation,
  ConnectorClient,
  JwtTokenValidation,
  MicrosoftAppCredentials,
  SimpleCredentialProvider,
} from 'botframework-connector';
import { origin, send, startFake } from '../recording_fake.mjs';

const portFile = process.argv[2];
const rsa = () => crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
let keys = [{ kid: 'bf1', endorsements: ['msteams'], ...rsa() }];
let nextKid = 2;
const stranger = rsa();
let tokenCounter = 0;
let activityCounter = 0;
let base = '';
let oracleCalls = 0;

async function keySet() {
  const out = [];
  for (const k of keys) {
    const jwk = await jose.exportJWK(k.publicKey);
    const entry = { kty: jwk.kty, use: 'sig', kid: k.kid, x5t: k.kid, n: jwk.n, e: jwk.e };
    if (k.endorsements !== null) entry.endorsements = k.endorsements;
    out.push(entry);
  }
  return { keys: out };
}

async function serve(req, res, url, body) {
  const path = url.pathname;
  if (req.method === 'GET' && path === '/v1/.well-known/openidconfiguration') {
    const mode = next('openid', 'ok');
    if (mode === 'stall') return;
    if (mode === '500') return send(res, 500, { error: 'backend' });
    if (mode === 'notjson') return send(res, 200, '<html/>', { 'content-type': 'text/html' });
    if (mode === 'nouri') return send(res, 200, { issuer: 'https://api.botframework.com' });
    return send(res, 200, {
      issuer: 'https://api.botframework.com',
      authorization_endpoint: 'https://invalid.botframework.com',
      jwks_uri: origin(req) + '/v1/.well-known/keys',
      id_token_signing_alg_values_supported: ['RS256'],
      token_endpoint_auth_methods_supported: ['private_key_jwt'],
    });
  }
  if (req.method === 'GET' && path === '/v1/.well-known/keys') {
    const mode = next('keys', 'ok');
    if (mode === 'stall') return;
    if (mode === '500') return send(res, 500, { error: 'backend' });
    if (mode === 'notjson') return send(res, 200, 'keys?', { 'content-type': 'text/plain' });
    if (mode === 'huge') return send(res, 200, { keys: [], pad: 'x'.repeat(1100000) });
    if (mode === 'nullendorse') {
      const set = await keySet();
      for (const k of set.keys) k.endorsements = null;
      return send(res, 200, set);
    }
    return send(res, 200, await keySet());
  }
  if (req.method === 'POST' && path.endsWith('/oauth2/v2.0/token')) {
    const mode = next('token', 'ok:3600');
    if (mode === 'stall') return;
    if (mode === '401') {
      return send(res, 401, {
        error: 'invalid_client',
        error_description: 'AADSTS7000215: Invalid client secret provided.',
        error_codes: [7000215],
      });
    }
    if (mode === 'max') {
      // The largest unsigned 64-bit lifetime, written exactly.
      return send(res, 200, `{"token_type":"Bearer","expires_in":18446744073709551615,"access_token":"bf-token-${++tokenCounter}"}`);
    }
    const expires = Number(mode.slice(3));
    return send(res, 200, { token_type: 'Bearer', expires_in: expires, ext_expires_in: expires, access_token: `bf-token-${++tokenCounter}` });
  }
  if (req.method === 'POST' && /\/v3\/conversations\/[^/]+\/activities$/.test(path)) {
    const mode = next('connector', '201');
    if (mode === 'stall') return;
    if (mode === '403') return send(res, 403, { error: { code: 'BotNotInConversationRoster', message: 'The bot is not part of the conversation roster.' } });
    if (mode === '201-noid') return send(res, 201, {});
    if (mode === 'notjson') return send(res, 201, 'created', { 'content-type': 'text/plain' });
    return send(res, 201, { id: `act-${++activityCounter}` });
  }
  return send(res, 404, { error: 'no such route' });
}

async function mint(o) {
  const header = { alg: o.alg || 'RS256', typ: 'JWT' };
  if (o.kid !== null) header.kid = o.kid === undefined ? keys[keys.length - 1].kid : o.kid;
  return new jose.SignJWT(o.claims)
    .setProtectedHeader(header)
    .sign(o.key === 'stranger' ? stranger.privateKey : keys[keys.length - 1].privateKey);
}

async function oracle(o) {
  // A new address each time: the library caches keys per address for an hour
  // and more, and each verdict must see the set as it is now.
  ChannelValidation.OpenIdMetadataEndpoint = `${base}/v1/.well-known/openidconfiguration?oracle=${++oracleCalls}`;
  try {
    const credentials = new SimpleCredentialProvider(o.appId, '');
    await JwtTokenValidation.authenticateRequest(o.activity, o.auth, credentials, '');
    return { ok: true };
  } catch (e) {
    return { ok: false, error: String(e.message || e).slice(0, 300) };
  }
}

async function reference(o) {
  try {
    const credentials = new MicrosoftAppCredentials('', '');
    const client = new ConnectorClient(credentials, { baseUri: o.serviceUrl });
    await client.conversations.sendToConversation(o.conversationId, o.activity);
    return { ok: true };
  } catch (e) {
    return { ok: false, error: String(e.message || e).slice(0, 300) };
  }
}

async function control(req, res, url, o) {
  switch (url.pathname) {
    case '/__endorsements':
      keys[keys.length - 1].endorsements = o.list;
      return send(res, 200, {});
    case '/__rotate':
      keys = [...(o.keep ? keys : []), { kid: `bf${nextKid++}`, endorsements: ['msteams'], ...rsa() }];
      return send(res, 200, { kid: keys[keys.length - 1].kid });
    case '/__mint':
      return send(res, 200, { token: await mint(o) });
    case '/__oracle':
      return send(res, 200, await oracle(o));
    case '/__reference':
      return send(res, 200, await reference(o));
  }
  return send(res, 404, { error: 'no such control' });
}

const { next } = startFake({
  portFile,
  serve,
  control,
  onListen: (port) => {
    base = `http://127.0.0.1:${port}`;
  },
});
