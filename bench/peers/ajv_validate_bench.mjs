// ajv's compiled validator (ajv/dist/2020, strict off, formats off) on one
// schema and instance, for the schema validator's benchmark.
// argv: peers dir, schema JSON, instance JSON, iterations. Prints
// {"ops_per_s": N, "valid": bool}.
import { createRequire } from 'node:module';

const [peers, schemaText, instanceText, iterationsText] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const Ajv2020 = require('ajv/dist/2020').default;
const validate = new Ajv2020({ strict: false, validateFormats: false }).compile(JSON.parse(schemaText));
const instance = JSON.parse(instanceText);
const iterations = Number(iterationsText);
let valid = true;
for (let i = 0; i < 10000; i++) valid = validate(instance) && valid;  // warm-up
const start = process.hrtime.bigint();
for (let i = 0; i < iterations; i++) valid = validate(instance) && valid;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ ops_per_s: iterations / seconds, valid }) + '\n');
