// The frame server of the Feishu long-connection benchmark. Every client
// that connects gets data frames of direct text events (distinct event and
// message ids), `inflight` of them outstanding at any time: each reply that
// decodes with the strict schema and names an outstanding SeqID sends the
// next frame. After `seconds` it stops sending, closes the connection and
// prints one line for it. The broker acknowledges each frame (payload
// {"code":200}); the plain echo peer (feishu_ws_echo.mjs) sends it back, so
// both clients meet the same work on this side.
//
//   node feishu_ws_frames.mjs '{"seconds","inflight","event"}'
// "event" is the payload text with "@@ID@@" where each frame's number goes.
// Prints {"port"}, then per connection {"conn","replies","replies_per_s",
// "acks","echoes","bad"}. Runs until it is sent SIGTERM, or until no client
// has come for 30 s (it then prints {"idle":true}), so a reader never waits
// for ever.
import { createRequire } from 'node:module';

// The libraries from the test peers' packages (VELMAR_PEERS names that folder).
const require = createRequire(`${process.env.VELMAR_PEERS}/package.json`);
const { WebSocketServer } = require('ws');

// The strict frame of the test peers' frame fake.
const { Frame } = await import(`${process.env.VELMAR_PEERS}/feishu/strict_frame.mjs`);

const req = JSON.parse(process.argv[2]);
const pieces = req.event.split('@@ID@@');
const ackText = '{"code":200}';
let nextId = 1; // across connections, so no event repeats
let conns = 0;

function frame(id) {
  const tag = String(id).padStart(9, '0');
  return Frame.encode({
    SeqID: id,
    LogID: 1000 + id,
    service: 7,
    method: 1,
    headers: [
      { key: 'type', value: 'event' },
      { key: 'message_id', value: `m${tag}` },
      { key: 'sum', value: '1' },
      { key: 'seq', value: '0' },
      { key: 'trace_id', value: `t${tag}` },
    ],
    payload: Buffer.from(pieces.join(tag)),
    LogIDNew: `lid${tag}`,
  }).finish();
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
await new Promise((resolve) => wss.on('listening', resolve));
process.stdout.write(JSON.stringify({ port: wss.address().port }) + '\n');

let idle;
const armIdle = () => {
  clearTimeout(idle);
  idle = setTimeout(() => {
    process.stdout.write(JSON.stringify({ idle: true }) + '\n');
    process.exit(0);
  }, 30_000);
};
armIdle();

wss.on('connection', (ws) => {
  clearTimeout(idle);
  const conn = ++conns;
  const outstanding = new Set();
  let acks = 0;
  let echoes = 0;
  let bad = 0;
  let running = true;
  const send = () => {
    const id = nextId++;
    outstanding.add(id);
    ws.send(frame(id), { binary: true });
  };
  ws.on('message', (data, isBinary) => {
    if (!running) return;
    let f;
    try {
      if (!isBinary) throw new Error('text');
      f = Frame.decode(data);
    } catch {
      bad += 1;
      return;
    }
    const id = Number(f.SeqID);
    if (!outstanding.delete(id)) {
      bad += 1;
      return;
    }
    if (Buffer.from(f.payload || []).toString() === ackText) acks += 1;
    else echoes += 1;
    send();
  });
  const start = process.hrtime.bigint();
  for (let i = 0; i < req.inflight; i++) send();
  setTimeout(() => {
    running = false;
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    const replies = acks + echoes;
    process.stdout.write(
      JSON.stringify({ conn, replies, replies_per_s: replies / secs, acks, echoes, bad }) + '\n',
    );
    ws.close(1000);
    armIdle();
  }, req.seconds * 1000);
});
