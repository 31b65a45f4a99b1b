// The yardstick of the callback crypto benchmark: @wecom/crypto's
// getSignature + decrypt of the same 1 KiB message, on one core. Reads
// {"key","token","timestamp","nonce","encrypt","seconds"} on the command line
// and prints {"ops_per_sec"}.
import { createRequire } from 'node:module';

// The library from the test peers' packages (VELMAR_PEERS names that folder).
const require = createRequire(`${process.env.VELMAR_PEERS}/package.json`);
const { decrypt, getSignature } = require('@wecom/crypto');

const req = JSON.parse(process.argv[2]);
const end = process.hrtime.bigint() + BigInt(Math.round(req.seconds * 1e9));
let n = 0;
const start = process.hrtime.bigint();
while (process.hrtime.bigint() < end) {
  for (let i = 0; i < 100; i++) {
    getSignature(req.token, req.timestamp, req.nonce, req.encrypt);
    decrypt(req.key, req.encrypt);
  }
  n += 100;
}
const secs = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ ops_per_sec: n / secs }));
