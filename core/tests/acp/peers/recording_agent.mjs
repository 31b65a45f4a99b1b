// Runs an agent and records its traffic in the dump form of fake_agent.mjs:
// {"line": text} for every line the broker wrote to it and {"sent": message}
// for every request the agent made, so validate_traffic.mjs can check what
// the broker sent an agent it did not write itself.
// argv: dump file, then the agent's command and arguments.
import fs from 'node:fs';
import { spawn } from 'node:child_process';

const [dumpFile, command, ...args] = process.argv.slice(2);
const dump = (obj) => fs.appendFileSync(dumpFile, JSON.stringify(obj) + '\n');
const agent = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });

// Splits a stream into lines, passing each on whole.
const lines = (stream, each, end) => {
  let buf = '';
  stream.on('data', (d) => {
    buf += d.toString('utf8');
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      each(line);
    }
  });
  stream.on('end', end);
};
lines(process.stdin, (line) => {
  dump({ line });
  agent.stdin.write(line + '\n');
}, () => agent.stdin.end());
lines(agent.stdout, (line) => {
  try {
    const m = JSON.parse(line);
    if (typeof m.method === 'string' && 'id' in m) dump({ sent: m });
  } catch {
  }
  process.stdout.write(line + '\n');
}, () => {});
agent.on('exit', (code, signal) => process.exit(signal ? 1 : code ?? 0));
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => agent.kill(sig));
