// The yardstick of the Feishu frame codec benchmark, on one core: protobufjs
// decoding a long-connection data frame and encoding its acknowledgement
// (the same frame with the payload {"code":200}), with the strict schema the
// platform's own client declares (fields 1 to 4 and both header strings
// required). Reads {"frame_b64","seconds"} on the command line and prints
// {"ops_per_sec","ok","ack_bytes"}.
import { createRequire } from 'node:module';

// protobufjs from the test peers' packages (VELMAR_PEERS names that folder).
const require = createRequire(`${process.env.VELMAR_PEERS}/package.json`);
const protobuf = require('protobufjs');

const Frame = protobuf
  .parse(
    `syntax = "proto2";
message Header { required string key = 1; required string value = 2; }
message Frame {
  required uint64 SeqID = 1;
  required uint64 LogID = 2;
  required int32 service = 3;
  required int32 method = 4;
  repeated Header headers = 5;
  optional string payload_encoding = 6;
  optional string payload_type = 7;
  optional bytes payload = 8;
  optional string LogIDNew = 9;
}`,
  )
  .root.lookupType('Frame');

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
