// A fake ACP agent for the pool tests, many of which run at once. argv[2] is
// a JSON script, read at start (tests rewrite it between agent starts):
//
//   {"dump": "/path/dump.jsonl", "load": true, "resume": false, "steering": false,
//    "load_error": false, "new_error": false | true | {code, message}, "prompt": "reply" | "hang" | "ignore_cancel",
//    "ignore_term": false, "options": true, "steer": {"outcome": "injected"} | null,
//    "exit_after_new": false, "set_error": null | {code, message}, "init_delay": ms}
//
// Session ids are "sess_<pid>_<n>", so every agent's sessions are its own.
// Every start (pid, cwd, selected environment) and every stdin line is
// appended to the dump file as one JSON object.
import fs from 'node:fs';

const script = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const dump = (obj) => { if (script.dump) fs.appendFileSync(script.dump, JSON.stringify({ pid: process.pid, ...obj }) + '\n'); };
const pick = (names) => Object.fromEntries(names.filter((n) => n in process.env).map((n) => [n, process.env[n]]));
dump({ start: true, cwd: process.cwd(), env: pick(['TARKEL_PREWARM', 'VELMAR_CREDENTIALS_DIR', 'VELMAR_SESSION_TOKEN', 'POOL_TEST']) });

if (script.ignore_term) {
  process.on('SIGTERM', () => dump({ got: 'SIGTERM' }));
  setInterval(() => {}, 1000);
}

let counter = 0;
let current = 'default';
const prompts = new Map();  // request id -> session id, for turns still running
const write = (obj) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...obj }) + '\n');
const options = () => (script.options ? [{
  id: 'model', name: 'Model', category: 'model', type: 'select', currentValue: current,
  options: [{ value: 'default', name: 'Default' }, { value: 'fast', name: 'Fast' }],
}] : undefined);

function handle(msg) {
  if (msg.method === undefined) return;
  if (msg.method === 'session/cancel') {
    if (script.prompt === 'ignore_cancel') return;
    for (const [id] of prompts) write({ id, result: { stopReason: 'cancelled' } });
    prompts.clear();
    return;
  }
  if (msg.id === undefined) return;
  const p = msg.params || {};
  switch (msg.method) {
    case 'initialize':
      if (script.init_delay && !msg._delayed) { setTimeout(() => handle({ ...msg, _delayed: true }), script.init_delay); return; }
      return write({ id: msg.id, result: {
        protocolVersion: 1, agentInfo: { name: 'pool-agent' },
        agentCapabilities: { loadSession: script.load !== false, ...(script.resume ? { sessionCapabilities: { resume: {} } } : {}) },
        ...(script.steering ? { _meta: { steering: { supported: true } } } : {}),
      } });
    case 'session/new': {
      if (script.new_error) {
        const error = script.new_error === true ? { code: -32603, message: 'cannot create' } : script.new_error;
        return write({ id: msg.id, error });
      }
      const sessionId = `sess_${process.pid}_${++counter}`;
      write({ id: msg.id, result: { sessionId, configOptions: options() } });
      if (script.exit_after_new) setTimeout(() => process.exit(3), 50);
      return;
    }
    case 'session/load':
    case 'session/resume':
      if (script.load_error) return write({ id: msg.id, error: { code: -32002, message: 'Session not found' } });
      return write({ id: msg.id, result: { configOptions: options() } });
    case 'session/prompt':
      if (script.prompt === 'hang' || script.prompt === 'ignore_cancel') { prompts.set(msg.id, p.sessionId); return; }
      return write({ id: msg.id, result: { stopReason: 'end_turn' } });
    case 'session/set_config_option':
      if (script.set_error) return write({ id: msg.id, error: script.set_error });
      current = p.value;
      return write({ id: msg.id, result: { configOptions: options() } });
    case '_session/steering':
      if (script.steer === null) return;  // never answers
      return write({ id: msg.id, result: script.steer || { outcome: 'injected', extra: 1 } });
    default:
      return write({ id: msg.id, result: {} });
  }
}

let buf = '';
process.stdin.on('data', (d) => {
  buf += d.toString('utf8');
  let i;
  while ((i = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, i);
    buf = buf.slice(i + 1);
    dump({ line });
    let msg;
    try { msg = JSON.parse(line); } catch { continue; }
    handle(msg);
  }
});
if (!script.ignore_term) process.stdin.on('end', () => process.exit(0));
