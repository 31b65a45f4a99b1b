// The yardsticks of the token-verification benchmarks, on the same tokens and
// keys as the broker's figures in the same run:
// - jose's jwtVerify of a Google ID token with its RSA key (a KeyObject from
//   the JWK), audience and issuer;
// - google-auth-library's OAuth2Client.verifySignedJwtWithCertsAsync with the
//   key as a PEM certificate map;
// - botframework-connector's JwtTokenValidation.authenticateRequest of a Bot
//   Framework token and its activity, its OpenID document and keys fetched
//   once from the benchmark's server and cached.
// Prints one JSON line of verifications per second.
//
//   node jwt_verify_bench.mjs <peers-dir> <input.json> <seconds>
// input.json: {google: {token, jwk, audience}, teams: [{auth, activity}], app_id, openid}
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const jose = require('jose');
const { OAuth2Client } = require('google-auth-library');
const bf = require('botframework-connector');
const crypto = require('node:crypto');

const input = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const seconds = Number(process.argv[4] || 2);

async function rate(fn) {
  for (let i = 0; i < 200; ++i) await fn();  // warm-up
  let n = 0;
  const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
  const start = process.hrtime.bigint();
  while (process.hrtime.bigint() < end) {
    for (let i = 0; i < 50; ++i) await fn();
    n += 50;
  }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

const g = input.google;
const key = crypto.createPublicKey({ key: g.jwk, format: 'jwk' });
const out = {};
out.jose_per_s = await rate(() =>
  jose.jwtVerify(g.token, key, { audience: g.audience, issuer: 'https://accounts.google.com', algorithms: ['RS256'] }));
const client = new OAuth2Client();
const certs = { [g.jwk.kid]: key.export({ type: 'spki', format: 'pem' }) };
out.google_auth_per_s = await rate(() =>
  client.verifySignedJwtWithCertsAsync(g.token, certs, g.audience, ['https://accounts.google.com']));

bf.ChannelValidation.OpenIdMetadataEndpoint = input.openid;
const credentials = new bf.SimpleCredentialProvider(input.app_id, '');
for (const t of input.teams) {
  await bf.JwtTokenValidation.authenticateRequest(t.activity, t.auth, credentials, '');  // fills the key cache
  out[`botframework_${t.alg}_per_s`] = await rate(() =>
    bf.JwtTokenValidation.authenticateRequest(t.activity, t.auth, credentials, ''));
}
console.log(JSON.stringify(out));
