// The yardstick of the Feishu callback crypto benchmark, on one core: Node's
// crypto SHA-256 (hex) of timestamp, nonce, encrypt key and body compared
// with the signature, plus the official SDK's AESCipher.decrypt of the same
// "encrypt" member, the cipher built once as the SDK's dispatcher does.
// Reads {"timestamp","nonce","key","body","signature","encrypt","seconds"}
// on the command line and prints {"ops_per_sec","ok","plain_bytes"}.
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';

// The SDK from the test peers' packages (VELMAR_PEERS names that folder).
const require = createRequire(`${process.env.VELMAR_PEERS}/package.json`);
const { AESCipher } = require('@larksuiteoapi/node-sdk');

const req = JSON.parse(process.argv[2]);
const cipher = new AESCipher(req.key);
const signed = (body) =>
  createHash('sha256').update(req.timestamp + req.nonce + req.key + body).digest('hex') === req.signature;

// The inputs must pass, or the figure would time a refusal.
const ok = signed(req.body);
const plainBytes = Buffer.byteLength(cipher.decrypt(req.encrypt));
const end = process.hrtime.bigint() + BigInt(Math.round(req.seconds * 1e9));
let n = 0;
let sink = 0;
const start = process.hrtime.bigint();
while (process.hrtime.bigint() < end) {
  for (let i = 0; i < 100; i++) {
    if (signed(req.body)) sink += cipher.decrypt(req.encrypt).length;
  }
  n += 100;
}
const secs = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ ops_per_sec: n / secs, ok: ok && sink > 0, plain_bytes: plainBytes }) + '\n');
