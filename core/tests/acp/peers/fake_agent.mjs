// A scriptable ACP agent for the connection tests. It reads a JSON script
// (path in argv[2]) that says what to do at start and for each request:
//
//   {"start": [actions], "on": {"method": [actions] | [[actions], [actions]]},
//    "prompt_text": {"text": [actions]}, "dump": "/path/file", "ignore_term": true}
//
// Actions: {"reply": result} {"error": {...}} {"notify": {method, params}}
// {"request": {id, method, params}} {"raw": text} {"raw_hex": hex}
// {"stderr": text} {"stderr_hex": hex} {"flood_stderr": lines} {"sleep": ms}
// {"exit": code} {"close_stdout": true} {"stop_reading": true}
// {"grandchild": {"setsid": bool}} {"flood_notify": count}
// {"await_answer": {"id", "ms"}}: waits, at most ms, for the answer to the
// agent's own request id, dumps it and says it as a message chunk (its
// "result", or {"error"}, as JSON text; "no answer" when none came)
// {"await_request": {"method", "count", "ms"}}: waits, at most ms, until
// that many requests of the method have arrived.
// Requests whose method is listed in "parallel" are served at once rather
// than after the requests before them.
// "prompt_text" picks a session/prompt's actions by its blocks' text joined,
// in place of "on". A request without a rule gets a default answer; "dump" records argv, cwd,
// the environment, every stdin line ({"line"}) and every request the agent makes
// ({"sent"}), one JSON object per line.
import fs from 'node:fs';
import { spawn } from 'node:child_process';

const script = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const dump = (obj) => { if (script.dump) fs.appendFileSync(script.dump, JSON.stringify(obj) + '\n'); };
dump({ argv: process.argv, cwd: process.cwd(), env: process.env, pid: process.pid, pgid: process.pid });

if (script.ignore_term) {
  process.on('SIGTERM', () => { dump({ got: 'SIGTERM', at: Date.now() }); });
  setInterval(() => {}, 1000);  // stays up after stdin closes
}

const counts = {};
// Answers to the agent's own requests, by id; and requests seen, by method.
const answers = new Map();
const arrived = {};
let wake = [];
const woken = () => { const w = wake; wake = []; for (const f of w) f(); };
const waitFor = async (ready, ms) => {
  const end = Date.now() + ms;
  while (!ready() && Date.now() < end) {
    await new Promise((r) => { const t = setTimeout(r, Math.max(1, end - Date.now())); wake.push(() => { clearTimeout(t); r(); }); });
  }
  return ready();
};
let outClosed = false;
const write = (s) => new Promise((res) => { if (outClosed) return res(); process.stdout.write(s, () => res()); });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function run(actions, req) {
  for (const a of actions) {
    if ('reply' in a) await write(JSON.stringify({ jsonrpc: '2.0', id: req.id, result: a.reply }) + '\n');
    else if ('error' in a) await write(JSON.stringify({ jsonrpc: '2.0', id: req.id, error: a.error }) + '\n');
    else if ('notify' in a) await write(JSON.stringify({ jsonrpc: '2.0', ...a.notify }) + '\n');
    else if ('request' in a) {
      dump({ sent: { jsonrpc: '2.0', ...a.request } });
      await write(JSON.stringify({ jsonrpc: '2.0', ...a.request }) + '\n');
    }
    else if ('raw' in a) await write(a.raw + '\n');
    else if ('raw_hex' in a) await write(Buffer.from(a.raw_hex, 'hex'));
    else if ('stderr' in a) process.stderr.write(a.stderr + '\n');
    else if ('stderr_hex' in a) process.stderr.write(Buffer.from(a.stderr_hex, 'hex'));
    else if ('flood_stderr' in a) { for (let i = 0; i < a.flood_stderr; i++) process.stderr.write(`noise line ${i} error ${'x'.repeat(200)}\n`); }
    else if ('flood_notify' in a) {
      for (let i = 0; i < a.flood_notify; i++)
        await write(JSON.stringify({ jsonrpc: '2.0', method: 'session/update', params: { sessionId: 's', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `chunk ${i}` } } } }) + '\n');
    }
    else if ('sleep' in a) await sleep(a.sleep);
    else if ('await_answer' in a) {
      const key = JSON.stringify(a.await_answer.id);
      await waitFor(() => answers.has(key), a.await_answer.ms ?? 60000);
      const got = answers.get(key);
      dump({ awaited: a.await_answer.id, answer: got ?? null });
      const said = got ? JSON.stringify('error' in got ? { error: got.error } : got.result) : 'no answer';
      const sessionId = req.params?.sessionId ?? 'sess_fake1';
      await write(JSON.stringify({ jsonrpc: '2.0', method: 'session/update', params: { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: said } } } }) + '\n');
    }
    else if ('await_request' in a) {
      const { method, count = 1, ms = 60000 } = a.await_request;
      await waitFor(() => (arrived[method] || 0) >= count, ms);
    }
    else if ('exit' in a) process.exit(a.exit);
    else if ('close_stdout' in a) { outClosed = true; fs.closeSync(1); }
    else if ('stop_reading' in a) { process.stdin.pause(); process.stdin.removeAllListeners('data'); }
    else if ('grandchild' in a) {
      const c = spawn('sleep', ['30'], { detached: !!a.grandchild.setsid, stdio: a.grandchild.stdio || 'ignore' });
      dump({ grandchild: c.pid });
      c.unref();
    }
  }
}

function defaults(req) {
  switch (req.method) {
    case 'initialize': return [{ reply: { protocolVersion: 1, agentInfo: { name: 'fake-agent' }, agentCapabilities: { loadSession: true } } }];
    case 'session/new': return [{ reply: { sessionId: 'sess_fake1' } }];
    case 'session/prompt': return [{ reply: { stopReason: 'end_turn' } }];
    default: return [{ reply: {} }];
  }
}

async function handle(msg) {
  if (msg.method === undefined) return; // answers to our own requests
  if (msg.id === undefined) return;     // notifications
  const rules = (script.on || {})[msg.method];
  const n = counts[msg.method] = (counts[msg.method] || 0) + 1;
  let actions = defaults(msg);
  if (rules) actions = Array.isArray(rules[0]) ? (rules[n - 1] || rules[rules.length - 1]) : rules;
  if (msg.method === 'session/prompt' && script.prompt_text) {
    const text = (msg.params?.prompt || []).map((b) => b.text ?? '').join('');
    if (text in script.prompt_text) actions = script.prompt_text[text];
  }
  await run(actions, msg);
}

if (script.no_read) setInterval(() => {}, 1000);  // never reads stdin: the pipe fills
let buf = '';
let chain = Promise.resolve();
if (!script.no_read) process.stdin.on('data', (d) => {
  buf += d.toString('utf8');
  let i;
  while ((i = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, i);
    buf = buf.slice(i + 1);
    dump({ line });
    let msg;
    try { msg = JSON.parse(line); } catch { continue; }
    if (msg.method === undefined && msg.id !== undefined) { answers.set(JSON.stringify(msg.id), msg); woken(); }
    if (typeof msg.method === 'string' && msg.id !== undefined) { arrived[msg.method] = (arrived[msg.method] || 0) + 1; woken(); }
    if ((script.parallel || []).includes(msg.method)) handle(msg);
    else chain = chain.then(() => handle(msg));
  }
});
if (!script.no_read && !script.ignore_term) process.stdin.on('end', () => { chain.then(() => process.exit(0)); });
chain = chain.then(() => run(script.start || [], {}));
