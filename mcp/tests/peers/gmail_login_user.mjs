// The user of `velmar mcp gmail-native login`: reads the URL it prints,
// tells the Gmail fake the PKCE challenge in it, and pastes the callback URL
// the browser would land on, with the printed state (one character off with
// "state_off"). Prints one JSON line: {status, stdout, stderr, url}.
//
// argv: the velmar program, the fake's base URL, "ok" | "state_off"
import { spawn } from 'node:child_process';

const [velmar, fake, how] = process.argv.slice(2);
const child = spawn(velmar, ['mcp', 'gmail-native', 'login'], { stdio: ['pipe', 'pipe', 'pipe'] });
let stdout = '';
let stderr = '';
let url = null;
const limit = setTimeout(() => child.kill('SIGKILL'), 30000);
child.stderr.on('data', (d) => (stderr += d));
child.stdout.on('data', async (d) => {
  stdout += d;
  if (url !== null || !stdout.endsWith('Paste the FULL redirect URL: ')) return;
  url = stdout.split('\n').find((l) => l.startsWith('    ')).trim();
  const printed = new URL(url);
  await fetch(`${fake}/__control`, {
    method: 'POST',
    body: JSON.stringify({ challenge: printed.searchParams.get('code_challenge') }),
  });
  let state = printed.searchParams.get('state');
  if (how === 'state_off') state = state.slice(0, -1) + (state.endsWith('A') ? 'B' : 'A');
  const callback = new URL('http://localhost:53692/callback');
  callback.searchParams.set('state', state);
  callback.searchParams.set('code', 'auth-code-1');
  callback.searchParams.set('scope', printed.searchParams.get('scope'));
  child.stdin.end(`  ${callback.href}  \n`);
});
child.on('close', (status) => {
  clearTimeout(limit);
  process.stdout.write(JSON.stringify({ status, stdout, stderr, url }) + '\n');
});
