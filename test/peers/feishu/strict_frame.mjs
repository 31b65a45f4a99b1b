// The long connection's frame as the platform's own client declares it
// (fields 1 to 4 and both header strings required), so a frame that leaves
// one out fails to decode. Shared by the frame fake and the benchmarks'
// Node yardsticks.
import protobuf from 'protobufjs';

export const Frame = protobuf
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
