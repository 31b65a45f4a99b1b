// Raw JSON-RPC clients of the broker's "/acp" (the `ws` package) driving the
// runtime terminals and "_velmar/session/requests", with @xterm/headless
// fed the decoded data frames in sequence order: its rendered buffer is what
// a browser client would show. Prints one JSON object: what each scenario
// saw.
// argv: peers dir, ws url, scenario names (comma separated), JSON arguments.
// The operator connections present ACP_CONTROL_KEY from the environment.
import fs from 'node:fs';
import { createRequire } from 'node:module';

import { runScenarios } from './scenarios.mjs';

const [peers, url, names, argText] = process.argv.slice(2);
const args = JSON.parse(argText ?? '{}');
const require = createRequire(`${peers}/package.json`);
const { WebSocket } = require('ws');
const { Terminal } = require('@xterm/headless');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FRAME = '_velmar/runtime/terminal/frame';
const T = (name) => `_velmar/runtime/terminal/${name}`;

// One connection: answers by id, terminal frames to their terminal, other
// notifications kept.
class Conn {
  static open(operator = true) {
    const headers = operator ? { Authorization: `Bearer ${process.env.ACP_CONTROL_KEY}` } : {};
    const ws = new WebSocket(url, { headers, maxPayload: 64 << 20, perMessageDeflate: false });
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve(new Conn(ws)));
      ws.once('error', reject);
    });
  }
  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.waiting = new Map();
    this.terminals = new Map();
    this.notes = [];
    this.closed = new Promise((r) => ws.once('close', r));
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.method === undefined && m.id !== undefined) {
        const w = this.waiting.get(m.id);
        this.waiting.delete(m.id);
        if (w) w(m);
      } else if (m.method === FRAME) {
        this.terminals.get(m.params.terminalId)?.onFrame(m.params.frame);
      } else {
        this.notes.push(m);
      }
    });
  }
  call(method, params) {
    const id = this.next++;
    const answer = new Promise((r) => this.waiting.set(id, r));
    this.ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) }));
    return answer;
  }
  // A request sent as the given text, with the id it carries.
  raw(text, id) {
    const answer = new Promise((r) => this.waiting.set(id, r));
    this.ws.send(text);
    return answer;
  }
  initialize() { return this.call('initialize', { protocolVersion: 1 }); }
  close() { this.ws.close(); return this.closed; }
}

let marks = 0;
// One terminal of a connection. `ack` acknowledges each data frame as soon
// as it arrives.
class Term {
  constructor(conn, id, { ack = true, rows = 24, cols = 80, scrollback = 1000 } = {}) {
    this.conn = conn;
    this.id = id;
    this.ack = ack;
    this.sequences = [];
    this.text = '';
    this.exit = null;
    this.exitAt = null;
    this.framesAfterExit = 0;
    this.wakers = [];
    this.xterm = new Terminal({ rows, cols, scrollback, allowProposedApi: true });
    this.written = Promise.resolve();
    conn.terminals.set(id, this);
  }
  onFrame(frame) {
    if (this.exit !== null) this.framesAfterExit++;
    if (frame.type === 'data') {
      const bytes = Buffer.from(frame.data, 'base64');
      this.sequences.push(frame.sequence);
      this.text += bytes.toString('latin1');
      this.written = this.written.then(() => new Promise((r) => this.xterm.write(bytes, r)));
      if (this.ack) this.acknowledge(frame.sequence);
    } else if (frame.type === 'exit') {
      this.exit = frame.code;
      this.exitAt = Date.now();
    }
    for (const w of this.wakers.splice(0)) w();
  }
  acknowledge(sequence) { return this.conn.call(T('ack'), { terminalId: this.id, sequence }); }
  start(params = {}) { return this.conn.call(T('start'), { terminalId: this.id, sessionId: 'sess-e2e', ...params }); }
  input(data) { return this.conn.call(T('input'), { terminalId: this.id, data }); }
  resize(rows, cols) { return this.conn.call(T('resize'), { terminalId: this.id, rows, cols }); }
  close() { return this.conn.call(T('close'), { terminalId: this.id }); }
  async until(ready, ms = 20000) {
    const end = Date.now() + ms;
    while (!ready()) {
      if (Date.now() > end) return false;
      await new Promise((r) => { this.wakers.push(r); setTimeout(r, 100); });
    }
    return true;
  }
  // Runs `command` and waits for its end; what it printed (from the input on).
  async run(command, ms = 30000) {
    const n = ++marks;
    const from = this.text.length;
    const answer = await this.input(`${command}; echo END_$((${n}+0))\n`);
    if (answer.error) return { error: answer.error };
    const mark = `END_${n}\r\n`;
    if (!(await this.until(() => this.text.indexOf(mark, from) >= 0, ms))) return { timeout: this.text.slice(from) };
    await this.written;
    return { out: this.text.slice(from, this.text.indexOf(mark, from)) };
  }
  // The rendered lines: scrollback and screen.
  lines() {
    const b = this.xterm.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
    return out;
  }
  // A cell of the screen.
  cell(row, col) {
    const b = this.xterm.buffer.active;
    const c = b.getLine(b.baseY + row).getCell(col);
    return { char: c.getChars(), fg: c.isFgPalette() ? c.getFgColor() : -1, bold: !!c.isBold() };
  }
}

// Whether a process lives (a zombie counts as gone).
const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};
const allGone = async (pids, ms = 10000) => {
  const end = Date.now() + ms;
  while (pids.some(alive) && Date.now() < end) await sleep(50);
  return pids.filter(alive);
};
// The shell's pid and a background job's, from inside the terminal.
const withJob = async (term) => {
  const r = await term.run('sleep 600 & echo "PIDS $$ $!"');
  const m = /PIDS (\d+) (\d+)/.exec(r.out ?? '');
  return m ? [Number(m[1]), Number(m[2])] : [];
};

const scenarios = {
  // What initialize advertises and what a start answers.
  async flags() {
    const c = await Conn.open();
    const init = await c.initialize();
    const t = new Term(c, 'flag');
    const start = await t.start();
    const input = await t.input('x');
    await c.close();
    return { advertised: init.result?.agentCapabilities?._meta?.['velmar-ext/runtimeTerminal'] ?? null, start, input };
  },

  // Each method's answer, the clamped size, colour and cursor sequences.
  async terminal() {
    const c = await Conn.open();
    await c.initialize();
    const t = new Term(c, 'term-1');
    const out = {};
    out.start = await t.start({ rows: 24, cols: 80 });
    out.again = await t.start();
    out.prompt = await t.until(() => t.text.length > 0);
    out.resize = await t.resize(1, 1000);
    t.xterm.resize(500, 2);
    const size = await t.run('stty size');
    out.size = size.out?.split('\r\n').filter((l) => /^\d+ \d+$/.test(l)) ?? size;
    await t.resize(24, 80);
    t.xterm.resize(80, 24);
    await t.run('stty size');
    await t.run("printf '\\033[2J\\033[5;10H\\033[1;31mXY\\033[0mz\\n'");
    out.cells = [t.cell(4, 9), t.cell(4, 10), t.cell(4, 11)];
    out.acked = await t.acknowledge(t.sequences.at(-1));
    out.tooLong = await t.input('y'.repeat(16385));
    out.longest = await t.input('#'.repeat(16384));
    out.badId = await c.call(T('input'), { terminalId: 'bad id', data: 'x' });
    out.close = await t.close();
    out.closeAgain = await t.close();
    out.exited = await t.until(() => t.exit !== null, 10000);
    out.afterClose = await t.input('x');
    await c.close();
    return out;
  },

  // Exactly 8 frames without acknowledgement, and the flow going on after
  // one; then, on a terminal of its own, 50,000 lines across many windows,
  // each once and in order.
  async lines() {
    const c = await Conn.open();
    await c.initialize();
    const w = new Term(c, 'window', { ack: false });
    await w.start();
    await w.until(() => w.sequences.length > 0);
    await w.input('seq 100000; echo DONE_$((1+1))\n');
    await sleep(1500);
    const unacknowledged = w.sequences.slice();
    w.ack = true;
    await w.acknowledge(w.sequences.at(-1));
    const resumed = await w.until(() => w.text.includes('DONE_2\r\n'), 60000);
    await w.close();

    const t = new Term(c, 'lines', { scrollback: 60000 });
    await t.start();
    await t.until(() => t.sequences.length > 0);
    const r = await t.run('seq 50000', 120000);
    const numbers = t.lines().filter((l) => /^\d+$/.test(l)).map(Number);
    let inOrder = numbers.length === 50000;
    for (let i = 0; inOrder && i < numbers.length; i++) inOrder = numbers[i] === i + 1;
    const sorted = t.sequences.every((s, i) => s === i + 1);
    await t.close();
    await c.close();
    return { unacknowledged, resumed, finished: !!r.out, frames: t.sequences.length, count: numbers.length,
             first: numbers.slice(0, 3), last: numbers.slice(-3), inOrder, sorted };
  },

  // The shell's environment and the modes of its home.
  async environment() {
    const c = await Conn.open();
    await c.initialize();
    const t = new Term(c, 'env');
    await t.start({ sessionId: 'sess-env', homeEpoch: 3 });
    const env = await t.run('env | sort');
    const modes = await t.run('stat -c "%a %n" "$HOME" "$(dirname "$HOME")"; readlink "$HOME/Library/Keychains"');
    await t.close();
    await c.close();
    return { env: env.out, modes: modes.out };
  },

  // 16 terminals and a 17th refused; a bad session id; "exit 3" ends one,
  // input after it is refused, and the id starts again at once (with 15
  // others live, a 17th start).
  async limit() {
    const c = await Conn.open();
    await c.initialize();
    const out = { starts: [] };
    out.badSession = await new Term(c, 'bad-session').start({ sessionId: 'not valid!' });
    const terms = [];
    for (let i = 0; i < 16; i++) {
      const t = new Term(c, `lim-${i}`);
      terms.push(t);
      out.starts.push((await t.start()).result?.started ?? false);
    }
    out.seventeenth = await new Term(c, 'lim-16').start();
    const last = terms[15];
    await last.until(() => last.text.length > 0);
    let restarted = null;
    let afterExit = null;
    const onExit = last.until(() => last.exit !== null, 10000).then(async () => {
      afterExit = await last.input('x');
      restarted = await last.start();
    });
    await last.input('exit 3\n');
    await onExit;
    out.code = last.exit;
    out.afterExit = afterExit;
    out.restarted = restarted;
    await last.until(() => last.text.length > 0);
    out.seventeenthNow = await new Term(c, 'lim-17').start();
    await c.close();
    return out;
  },

  // A background job ends with its terminal: on close, with the connection,
  // and when the shell exits on its own.
  async processes() {
    const out = {};
    for (const how of ['close', 'connection', 'exit']) {
      const c = await Conn.open();
      await c.initialize();
      const t = new Term(c, `proc-${how}`);
      await t.start();
      const pids = await withJob(t);
      const started = Date.now();
      if (how === 'close') await t.close();
      if (how === 'connection') await c.close();
      if (how === 'exit') await t.input('exit 0\n');
      if (how === 'exit') await t.until(() => t.exit !== null, 15000);
      const left = await allGone(pids);
      out[how] = { pids, left, code: t.exit, ms: Date.now() - started };
      if (how !== 'connection') await c.close();
    }
    return out;
  },

  // Starts a terminal with a background job, writes the pids to
  // args.pidFile and waits for the broker to close the connection.
  async hold() {
    const c = await Conn.open();
    await c.initialize();
    const t = new Term(c, 'held');
    await t.start();
    const pids = await withJob(t);
    fs.writeFileSync(args.pidFile, JSON.stringify(pids));
    await c.closed;
    return { pids };
  },
};

await runScenarios(names, scenarios);
