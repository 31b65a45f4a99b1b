// A fake of the Feishu long-connection service on loopback: the address
// service and a frame server. Frames are encoded, and every frame a client
// sends is decoded, with protobufjs and the schema the platform's own client
// declares (fields 1 to 4 and both header strings required), so a frame that
// leaves one out fails here. The official SDK's WSClient can be started
// against it as the reference client.
//
//   node feishu/ws_fake.mjs <port-file>
//
// - POST /callback/ws/endpoint  {"code":0,"data":{"URL":ws://.../ws?...&conn=N,
//   "ClientConfig":{...}}}; N counts the requests (script "endpoint": answers
//   given as they are)
// Control (besides /__requests, /__reset and /__script of recording_fake):
// - POST /__send {conn, frames:[{SeqID, LogID, service, method, headers,
//   payload (text), payload_type, LogIDNew}]}  encodes and sends each frame
// - GET  /__endpoint_times  when each address request came (ms since the epoch)
// - GET  /__conns  per connection: {conn, acks (decoded, payload as text),
//   pings (method-0 frames), errors (frames that did not decode), closed, code}
// - POST /__sdk {appId, appSecret}  starts the SDK's WSClient against this fake
// The process ends when its standard input closes.
import { Frame } from './strict_frame.mjs';
import { WebSocketServer } from 'ws';
import lark from '@larksuiteoapi/node-sdk';
import { send, startFake } from '../recording_fake.mjs';

const portFile = process.argv[2];

const conns = new Map(); // conn number -> record
let endpointCount = 0;
const endpointTimes = []; // ms since the epoch, one per address request
let httpBase = '';
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await new Promise((resolve) => wss.on('listening', resolve));
const wsPort = wss.address().port;

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'ws://fake');
  const n = Number(url.searchParams.get('conn') || 0);
  const rec = { conn: n, ws, acks: [], pings: 0, errors: [], closed: false, code: null };
  conns.set(n, rec);
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return rec.errors.push('a text message');
    let f;
    try {
      f = Frame.decode(data);
    } catch (e) {
      return rec.errors.push(String(e.message || e));
    }
    const o = Frame.toObject(f, { longs: String, defaults: false });
    if (o.payload) o.payload = Buffer.from(o.payload).toString('utf8');
    if (o.method === 0) rec.pings += 1;
    else rec.acks.push(o);
  });
  ws.on('close', (code) => {
    rec.closed = true;
    rec.code = code;
  });
});

function encodeFrame(wanted) {
  const o = {
    SeqID: wanted.SeqID ?? 0,
    LogID: wanted.LogID ?? 0,
    service: wanted.service ?? 0,
    method: wanted.method ?? 1,
    headers: wanted.headers ?? [],
  };
  if (wanted.payload_type !== undefined) o.payload_type = wanted.payload_type;
  if (wanted.payload !== undefined) o.payload = Buffer.from(wanted.payload, 'utf8');
  if (wanted.LogIDNew !== undefined) o.LogIDNew = wanted.LogIDNew;
  return Frame.encode(Frame.fromObject(o)).finish();
}

const { next } = startFake({
  portFile,
  onListen: (port) => {
    httpBase = `http://127.0.0.1:${port}`;
  },
  serve: async (req, res, url) => {
    if (req.method === 'POST' && url.pathname === '/callback/ws/endpoint') {
      endpointCount += 1;
      endpointTimes.push(Date.now());
      const scripted = next('endpoint', null);
      if (scripted) return send(res, 200, scripted);
      return send(res, 200, {
        code: 0,
        msg: 'ok',
        data: {
          URL: `ws://127.0.0.1:${wsPort}/ws?device_id=dev${endpointCount}&service_id=7&access_key=QUERYSECRET&conn=${endpointCount}`,
          ClientConfig: { ReconnectCount: -1, ReconnectInterval: 120, ReconnectNonce: 0, PingInterval: 1 },
        },
      });
    }
    return send(res, 404, { code: 404, msg: 'not found' });
  },
  control: async (req, res, url, o) => {
    if (url.pathname === '/__send') {
      const rec = conns.get(o.conn);
      if (!rec) return send(res, 404, { error: 'no such connection' });
      for (const f of o.frames) rec.ws.send(encodeFrame(f));
      return send(res, 200, {});
    }
    if (url.pathname === '/__conns') {
      return send(res, 200, [...conns.values()].map(({ ws, ...r }) => r));
    }
    if (url.pathname === '/__endpoint_times') return send(res, 200, endpointTimes);
    if (url.pathname === '/__sdk') {
      const client = new lark.WSClient({
        appId: o.appId,
        appSecret: o.appSecret,
        domain: httpBase,
        loggerLevel: lark.LoggerLevel.error,
      });
      const dispatcher = new lark.EventDispatcher({}).register({ 'im.message.receive_v1': async () => undefined });
      client.start({ eventDispatcher: dispatcher });
      return send(res, 200, {});
    }
    return send(res, 404, { error: 'unknown control route' });
  },
});
