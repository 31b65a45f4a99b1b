// Argon2id from hash-wasm, an implementation independent of the broker's:
// verifies the PHC strings given and makes new ones with other parameters.
// Reads {"verify": [{"password", "hash"}], "make": [{"password", "memorySize",
// "iterations", "parallelism"}]} on standard input; prints
// {"verified": [bool...], "made": [phc...]}.
import crypto from "node:crypto";

import { argon2id, argon2Verify } from "hash-wasm";

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const input = JSON.parse(Buffer.concat(chunks).toString("utf8"));
const verified = [];
for (const v of input.verify ?? []) verified.push(await argon2Verify({ password: v.password, hash: v.hash }));
const made = [];
for (const m of input.make ?? []) {
  made.push(
    await argon2id({
      password: m.password,
      salt: crypto.randomBytes(16),
      memorySize: m.memorySize,
      iterations: m.iterations,
      parallelism: m.parallelism,
      hashLength: 32,
      outputType: "encoded",
    }),
  );
}
process.stdout.write(JSON.stringify({ verified, made }));
