// Checks every line the broker wrote to an agent against the SDK's published
// JSON schema: a method's params against the definition whose x-method names
// it; permission answers against RequestPermissionResponse; extension methods
// ("_" prefix) and error replies for their JSON-RPC shape only.
// argv: peers dir, file of lines. Prints one line per failure; exit 1 on any.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const peers = process.argv[2];
const require = createRequire(`${peers}/package.json`);
const schema = JSON.parse(fs.readFileSync(`${peers}/node_modules/@agentclientprotocol/sdk/schema/v1/schema.json`, 'utf8'));
const Ajv = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats');
const ajv = new Ajv({ strict: false, allErrors: true, logger: false });
addFormats(ajv);
for (const [name, max] of [['uint16', 2 ** 16], ['uint32', 2 ** 32], ['uint64', 2 ** 64], ['int64', 2 ** 63]])
  ajv.addFormat(name, { type: 'number', validate: (x) => Number.isInteger(x) && x < max && (name === 'int64' ? x >= -max : x >= 0) });
ajv.addSchema(schema, 'acp');

const byMethod = {};
for (const [name, def] of Object.entries(schema.$defs))
  if (def['x-method'] && def['x-side'] === 'agent' && /(Request|Notification)$/.test(name)) byMethod[def['x-method']] = name;

const check = (ref, value) => {
  const v = ajv.getSchema(`acp#/$defs/${ref}`);
  return v(value) ? null : ajv.errorsText(v.errors);
};

let failures = 0, checked = 0;
const fail = (line, why) => { failures++; console.log(`${why}: ${line}`); };
for (const line of fs.readFileSync(process.argv[3], 'utf8').split('\n')) {
  if (!line.trim()) continue;
  let m;
  try { m = JSON.parse(line); } catch { fail(line, 'not JSON'); continue; }
  checked++;
  if (m.jsonrpc !== '2.0') { fail(line, 'jsonrpc is not "2.0"'); continue; }
  if (typeof m.method === 'string') {
    if ('id' in m && !(typeof m.id === 'number' || typeof m.id === 'string')) fail(line, 'bad id');
    if (m.method.startsWith('_')) continue;
    const ref = byMethod[m.method];
    if (!ref) { fail(line, `no schema for ${m.method}`); continue; }
    const err = check(ref, m.params);
    if (err) fail(line, `${ref}: ${err}`);
  } else if ('result' in m) {
    const err = check('RequestPermissionResponse', m.result);
    if (err) fail(line, `RequestPermissionResponse: ${err}`);
  } else if ('error' in m) {
    if (typeof m.error.code !== 'number' || typeof m.error.message !== 'string') fail(line, 'bad error object');
  } else {
    fail(line, 'neither request, notification nor response');
  }
}
console.log(`checked ${checked}`);
process.exit(failures ? 1 : 0);
