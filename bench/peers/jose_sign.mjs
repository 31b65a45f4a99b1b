// The yardstick of the LINE WORKS JWT signing benchmark: jose's SignJWT of
// the same claims with the same RSA key (RS256), signatures per second.
// Prints one JSON line {"jose_sign_per_s": N}.
//
//   node jose_sign.mjs <peers-dir> <key.pem> <seconds>
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const jose = require('jose');
const key = crypto.createPrivateKey(fs.readFileSync(process.argv[3], 'utf8'));
const seconds = Number(process.argv[4] || 2);

const sign = () => {
  const iat = Math.floor(Date.now() / 1000);
  return new jose.SignJWT({ exp: iat + 3600, iat, iss: 'client-1', sub: 'sa@example' })
    .setProtectedHeader({ typ: 'JWT', alg: 'RS256' })
    .sign(key);
};
for (let i = 0; i < 100; ++i) await sign();  // warm-up
let n = 0;
const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
const start = process.hrtime.bigint();
while (process.hrtime.bigint() < end) {
  await sign();
  ++n;
}
const took = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ jose_sign_per_s: n / took }));
