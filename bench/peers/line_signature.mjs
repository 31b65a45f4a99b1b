// The yardstick of the LINE signature benchmark: @line/bot-sdk's
// validateSignature of the same 1 KiB body on one core. Reads
// {"body_b64","secret","signature","seconds"} on the command line and prints
// {"ops_per_sec"}.
import { createRequire } from 'node:module';

// The library from the test peers' packages (VELMAR_PEERS names that folder).
const require = createRequire(`${process.env.VELMAR_PEERS}/package.json`);
const { validateSignature } = require('@line/bot-sdk');

const req = JSON.parse(process.argv[2]);
const body = Buffer.from(req.body_b64, 'base64');
const end = process.hrtime.bigint() + BigInt(Math.round(req.seconds * 1e9));
let n = 0;
let ok = true;
const start = process.hrtime.bigint();
while (process.hrtime.bigint() < end) {
  for (let i = 0; i < 100; i++) ok = validateSignature(body, req.secret, req.signature) && ok;
  n += 100;
}
const secs = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ ops_per_sec: n / secs, ok }) + '\n');
