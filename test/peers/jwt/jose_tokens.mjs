// jose on the other side of base/jwt's tests: it mints tokens the broker
// verifies and verifies tokens the broker minted.
//
//   node jwt/jose_tokens.mjs <input.json>
// input.json: {"private_pem", "public_pem",
//              "mint": [{"alg", "kid", "claims"}],
//              "verify": [{"token", "algorithms", "audience", "issuer", "now"}]}
// Prints {"minted": [token...], "verdicts": [{"ok", "error"}...]}.
import fs from 'node:fs';
import crypto from 'node:crypto';
import * as jose from 'jose';

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const privateKey = crypto.createPrivateKey(input.private_pem);
const publicKey = crypto.createPublicKey(input.public_pem);
const minted = [];
for (const m of input.mint || []) {
  minted.push(await new jose.SignJWT(m.claims).setProtectedHeader({ alg: m.alg, kid: m.kid, typ: 'JWT' }).sign(privateKey));
}
const verdicts = [];
for (const v of input.verify || []) {
  try {
    await jose.jwtVerify(v.token, publicKey, {
      algorithms: v.algorithms,
      audience: v.audience,
      issuer: v.issuer,
      currentDate: new Date(v.now * 1000),
      requiredClaims: ['exp'],
    });
    verdicts.push({ ok: true });
  } catch (e) {
    verdicts.push({ ok: false, error: String(e.code || e.message) });
  }
}
console.log(JSON.stringify({ minted, verdicts }));
