// The ACP schema that the SDK of this folder ships, compiled with ajv, as
// two checks of what the broker sends: to an ACP client (where it plays the
// agent) and to an agent (where it plays the client). A check takes one
// JSON-RPC message and, for an answer, the method of the request it answers
// (undefined when unknown), and returns the failure texts (none: it fits).
//
// Methods whose name begins with "_" are ACP extension methods: only their
// JSON-RPC shape is checked. Everything else must be a method the receiving
// side handles, with params and results as the schema gives them.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const here = new URL('.', import.meta.url).pathname;
const require = createRequire(`${here}package.json`);

export function acpSchemaChecks() {
  const schema = JSON.parse(fs.readFileSync(`${here}node_modules/@agentclientprotocol/sdk/schema/v1/schema.json`, 'utf8'));
  const Ajv = require('ajv/dist/2020').default;
  const addFormats = require('ajv-formats');
  const ajv = new Ajv({ strict: false, allErrors: true, logger: false });
  addFormats(ajv);
  for (const [name, max] of [['uint16', 2 ** 16], ['uint32', 2 ** 32], ['uint64', 2 ** 64], ['int64', 2 ** 63], ['int32', 2 ** 31]])
    ajv.addFormat(name, { type: 'number', validate: (x) => Number.isInteger(x) && x < max && (/^int/.test(name) ? x >= -max : x >= 0) });
  ajv.addSchema(schema, 'acp');

  // By the side that handles them: its requests and notifications, and the
  // answers it gives. "protocol" messages ("$/cancel_request") go both ways.
  const handled = { agent: {}, client: {} };
  const answers = { agent: {}, client: {} };
  for (const [name, def] of Object.entries(schema.$defs)) {
    const method = def['x-method'];
    const side = def['x-side'];
    if (!method) continue;
    for (const s of side === 'protocol' ? ['agent', 'client'] : [side]) {
      if (/(Request|Notification)$/.test(name)) handled[s][method] = name;
      if (name.endsWith('Response')) answers[s][method] = name;
    }
  }
  const fits = (ref, value, failures, m) => {
    const v = ajv.getSchema(`acp#/$defs/${ref}`);
    if (!v(value)) failures.push(`${ref}: ${ajv.errorsText(v.errors)}: ${JSON.stringify(m)}`);
  };

  // `receiver`: the side that reads the message; `sender` answers requests.
  const check = (receiver, sender) => (m, asked) => {
    const failures = [];
    if (!m || typeof m !== 'object' || Array.isArray(m)) return [`not one JSON-RPC object: ${JSON.stringify(m)}`];
    if (m.jsonrpc !== '2.0') failures.push(`jsonrpc is not "2.0": ${JSON.stringify(m)}`);
    if (typeof m.method === 'string') {
      if ('id' in m && !(typeof m.id === 'number' || typeof m.id === 'string')) failures.push(`bad id: ${JSON.stringify(m)}`);
      if (m.method.startsWith('_')) return failures;
      const ref = handled[receiver][m.method];
      if (!ref) failures.push(`no ${receiver} method ${m.method}: ${JSON.stringify(m)}`);
      else fits(ref, m.params, failures, m);
      return failures;
    }
    if (!('id' in m)) return [...failures, `neither request, notification nor answer: ${JSON.stringify(m)}`];
    if ('error' in m) {
      if ('result' in m) failures.push(`both result and error: ${JSON.stringify(m)}`);
      fits('Error', m.error, failures, m);
      return failures;
    }
    if (!('result' in m)) return [...failures, `an answer without result or error: ${JSON.stringify(m)}`];
    if (asked === undefined) return [...failures, `an answer to nothing asked: ${JSON.stringify(m)}`];
    if (asked.startsWith('_')) return failures;
    const ref = answers[sender][asked];
    if (!ref) failures.push(`no ${sender} answer to ${asked}: ${JSON.stringify(m)}`);
    else fits(ref, m.result, failures, m);
    return failures;
  };
  return { toClient: check('client', 'agent'), toAgent: check('agent', 'client') };
}
