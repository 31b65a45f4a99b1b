// Checks every line the broker wrote to an agent against the SDK's published
// ACP schema (test/peers/acp_schema.mjs). The input is an agent's dump: one
// JSON object per line, {"line": text} for what the agent read and
// {"sent": message} for each request it made, so that an answer is checked
// as the answer to its request's method.
// argv: peers dir, dump file. Prints one line per failure and the count
// checked; exit 1 on any failure or when nothing was checked.
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';

const [peers, dump] = process.argv.slice(2);
const { acpSchemaChecks } = await import(pathToFileURL(`${peers}/acp_schema.mjs`).href);
const { toAgent } = acpSchemaChecks();

const entries = [];
for (const text of fs.readFileSync(dump, 'utf8').split('\n')) {
  if (text.trim()) entries.push(JSON.parse(text));
}
// The agent's own requests, by id.
const asked = new Map();
for (const e of entries) {
  if (e.sent && typeof e.sent.method === 'string' && 'id' in e.sent) asked.set(JSON.stringify(e.sent.id), e.sent.method);
}
let failures = 0, checked = 0;
for (const e of entries) {
  if (typeof e.line !== 'string' || !e.line.trim()) continue;
  let m;
  try {
    m = JSON.parse(e.line);
  } catch {
    failures++;
    console.log(`not JSON: ${e.line}`);
    continue;
  }
  checked++;
  const method = typeof m?.method === 'string' ? undefined : asked.get(JSON.stringify(m?.id));
  for (const why of toAgent(m, method)) {
    failures++;
    console.log(why);
  }
}
console.log(`checked ${checked}`);
process.exit(failures || !checked ? 1 : 0);
