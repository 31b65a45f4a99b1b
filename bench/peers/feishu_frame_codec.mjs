// The yardstick of the Feishu frame codec benchmark, on one core: protobufjs
// decoding a long-connection data frame and encoding its acknowledgement
// (the same frame with the payload {"code":200}), with the strict schema the
// platform's own client declares (fields 1 to 4 and both header strings
// required). Reads {"frame_b64","seconds"} on the command line and prints
// {"ops_per_sec","ok","ack_bytes"}.

// The strict frame of the test peers' frame fake.
const { Frame } = await import(`${process.env.VELMAR_PEERS}/feishu/strict_frame.mjs`);

const req = JSON.parse(process.argv[2]);
const bytes = Buffer.from(req.frame_b64, 'base64');
const ack = Buffer.from('{"code":200}');
const once = () => {
  const f = Frame.decode(bytes);
  f.payload = ack;
  return Frame.encode(f).finish();
};
// The frame must decode and its acknowledgement decode back, or the figure
// would time a failure.
const first = Frame.decode(once());
const ok = Buffer.from(first.payload).equals(ack) && first.headers.length > 0;
const end = process.hrtime.bigint() + BigInt(Math.round(req.seconds * 1e9));
let n = 0;
let sink = 0;
const start = process.hrtime.bigint();
while (process.hrtime.bigint() < end) {
  for (let i = 0; i < 100; i++) sink += once().length;
  n += 100;
}
const secs = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ ops_per_sec: n / secs, ok: ok && sink > 0, ack_bytes: once().length }) + '\n');
