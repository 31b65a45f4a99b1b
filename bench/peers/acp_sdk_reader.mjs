// The ACP SDK's client side reading the same recorded stream of
// `session/update` text chunks as BM_AcpReadAndFold (bench/acp_bench.cpp), so
// the broker's reader can be set side by side with the SDK's. The SDK's
// client app (`client()` over `ndJsonStream`, the SDK's client-side
// connection) reads the frames from an in-memory byte stream in 64 KiB
// pieces, as a pipe delivers them, and a session/update handler counts them.
// Prints notifications per second (best and median of the runs), paced and flooded.
//
//   node bench/peers/acp_sdk_reader.mjs [test/peers dir] [repetitions of the stretch] [runs]
//
// Run by hand; not part of CI.
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = process.argv[2] ?? path.join(here, "..", "..", "test", "peers");
const repetitions = Number(process.argv[3] ?? 25000);
const runs = Number(process.argv[4] ?? 5);
const acp = await import(pathToFileURL(path.join(peers, "node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js")).href);

// The same eight frames as recorded_stream() in bench/acp_bench.cpp, byte for byte.
const head = String.raw`{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01JD8Z4W6KQ3V2N9X7R5T1M0PA",` +
  String.raw`"update":{"sessionUpdate":"`;
const chunks = [
  String.raw`agent_thought_chunk","content":{"type":"text","text":"The user wants the failing parser test explained."}}}}`,
  String.raw`agent_message_chunk","content":{"type":"text","text":"Sure \u2014 I'll look at "}}}}`,
  String.raw`agent_message_chunk","content":{"type":"text","text":"the failing test first. The assertion in ` + "`parser_test.cpp` " +
    String.raw`expects the offset of the opening quote,\n"}}}}`,
  String.raw`agent_message_chunk","content":{"type":"text","text":"but the reader reports the position after the key, "}}}}`,
  String.raw`agent_message_chunk","content":{"type":"text","text":"so the column is off by the key length."}}}}`,
  String.raw`agent_message_chunk","content":{"type":"text","text":" I'll change ` + "`strict.cpp`" + String.raw` to keep the key's start ` +
    String.raw`and report that instead; the other five tests don't depend on it.\n\n"}}}}`,
  String.raw`agent_message_chunk","content":{"type":"text","text":"Running the tests again now."}}}}`,
  String.raw`agent_message_chunk","content":{"type":"text","text":"\n"}}}}`,
];
const stretch = chunks.map((c) => head + c + "\n").join("");
for (const line of stretch.trimEnd().split("\n")) JSON.parse(line);  // every frame is valid JSON
const bytes = new TextEncoder().encode(stretch.repeat(repetitions));
const frames = chunks.length * repetitions;

// 64 KiB pieces of the stream. Paced: the next piece is handed over only once
// every frame of the earlier ones reached the handler, as a pipe's back
// pressure would have it; the SDK reads without limit, and a flood of
// unhandled frames slows it down more and more (the "flooded" figure).
function byteSource(paced, progress) {
  const piece = 64 * 1024;
  let offset = 0;
  let handedOver = 0;
  return new ReadableStream({
    async pull(controller) {
      if (offset >= bytes.length) return controller.close();
      if (paced) await progress.reach(handedOver);
      const next = bytes.subarray(offset, offset + piece);
      for (const b of next) if (b === 10) handedOver++;
      controller.enqueue(next);
      offset += piece;
    },
  });
}

async function once(paced) {
  let seen = 0;
  let waiter = null;
  const progress = {
    // Resolves once `n` frames were handled.
    reach(n) {
      if (seen >= n) return Promise.resolve();
      return new Promise((resolve) => (waiter = { n, resolve }));
    },
  };
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const app = acp.client().onNotification(acp.methods.client.session.update, () => {
    ++seen;
    if (waiter && seen >= waiter.n) {
      const w = waiter;
      waiter = null;
      w.resolve();
    }
    if (seen === frames) done();
  });
  const sink = new WritableStream({ write() {} });
  const start = process.hrtime.bigint();
  const connection = app.connect(acp.ndJsonStream(sink, byteSource(paced, progress)));
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`only ${seen} of ${frames} notifications arrived within 120 s`)), 120e3);
  });
  await Promise.race([finished, limit]);
  clearTimeout(timer);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  connection.close?.();
  return frames / seconds;
}

const fmt = (r) => Math.round(r).toLocaleString("en-US");
console.log(`SDK client: ${frames} notifications per run, ${runs} runs`);
for (const paced of [true, false]) {
  await once(paced);  // warm-up: JIT and schema compilation
  const rates = [];
  for (let i = 0; i < runs; i++) rates.push(await once(paced));
  rates.sort((a, b) => a - b);
  console.log(`${paced ? "paced  " : "flooded"}: best ${fmt(rates[rates.length - 1])} notifications/s, ` +
    `median ${fmt(rates[Math.floor(rates.length / 2)])} notifications/s`);
}
