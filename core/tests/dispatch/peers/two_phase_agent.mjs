// Runs the scriptable fake agent with one script for the first process it
// is started as and another for every later one, so that a test can make an
// agent lose its session and a restored agent answer.
//
//   node two_phase_agent.mjs <first.json> <later.json> <flag file>
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [first, later, flag] = process.argv.slice(2);
let script = later;
try {
  fs.writeFileSync(flag, String(process.pid), { flag: 'wx' });
  script = first;
} catch {
  // Not the first process.
}
process.argv.splice(2, process.argv.length - 2, script);
const here = path.dirname(fileURLToPath(import.meta.url));
await import(pathToFileURL(path.join(here, '..', '..', 'acp', 'peers', 'fake_agent.mjs')).href);
