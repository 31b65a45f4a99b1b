// ajv's verdicts as the oracle for the schema validator's tests.
// argv: peers dir, a JSON file: [{"dialect": "4"|"6"|"7"|"2019"|"2020",
// "schema": ..., "instances": [...]}]. Prints one JSON line: per case, per
// instance, {"valid": bool, "paths": [instancePath, ...]}, or {"error": text}
// for a schema ajv cannot compile.
import { createRequire } from 'node:module';
import fs from 'node:fs';

const [peers, file] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const options = { strict: false, validateFormats: false, allErrors: true };
const make = {
  4: () => new (require('ajv-draft-04'))(options),
  6: () => {
    const Ajv = require('ajv').default;
    const ajv = new Ajv(options);
    ajv.addMetaSchema(require('ajv/dist/refs/json-schema-draft-06.json'));
    return ajv;
  },
  7: () => new (require('ajv').default)(options),
  2019: () => new (require('ajv/dist/2019').default)(options),
  2020: () => new (require('ajv/dist/2020').default)(options),
};
const cases = JSON.parse(fs.readFileSync(file, 'utf8'));
const out = cases.map((c) => {
  try {
    const validate = make[c.dialect]().compile(c.schema);
    return c.instances.map((i) => {
      const valid = validate(i);
      return { valid, paths: [...new Set((validate.errors ?? []).map((e) => e.instancePath))] };
    });
  } catch (e) {
    return { error: String(e.message) };
  }
});
process.stdout.write(JSON.stringify(out) + '\n');
