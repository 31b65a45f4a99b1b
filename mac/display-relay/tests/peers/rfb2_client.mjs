// rfb2, an RFB client of its own in Node, against display-relay's socket:
// the handshake and ServerInit as it reads them, then a pointer event, a key,
// a cut text of the given length and another key.
//
//   node rfb2_client.mjs PEERS_DIR SOCKET CUT_LENGTH
//
// The relay may start after this script (it names this process as its
// parent), so connecting is retried until its socket answers.
// Prints {"serverInit": {...}} after the handshake, {"sent": true} once
// everything is written, and {"end": true} when the relay ends the stream.
// rfb2 stalls on the H.264 rectangle that answers its own first update
// request, so nothing it reads after ServerInit is looked at.
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";

const [peersDir, socketPath, cutArg] = process.argv.slice(2);
const require = createRequire(path.join(peersDir, "package.json"));
const rfb = require("rfb2");

const print = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const stream = await new Promise((resolve) => {
  const attempt = () => {
    const s = net.connect(socketPath);
    s.once("connect", () => resolve(s));
    s.once("error", () => setTimeout(attempt, 20));
  };
  attempt();
});
stream.on("close", () => {
  print({ end: true });
  process.exit(0);
});
const client = rfb.createConnection({ stream, security: [1] });
client.on("error", (e) => print({ error: String(e) }));
client.on("connect", () => {
  const f = client;
  print({
    serverInit: {
      width: f.width, height: f.height, bpp: f.bpp, depth: f.depth, isBigEndian: f.isBigEndian,
      isTrueColor: f.isTrueColor, redMax: f.redMax, greenMax: f.greenMax, blueMax: f.blueMax,
      redShift: f.redShift, greenShift: f.greenShift, blueShift: f.blueShift, title: f.title,
    },
  });
  client.pointerEvent(321, 123, 0);
  client.keyEvent(0x71, 1); // q
  client.keyEvent(0x71, 0);
  const cut = Number(cutArg);
  if (cut > 0) client.updateClipboard("x".repeat(cut));
  client.keyEvent(0x77, 1); // w: read only if the cut text was
  client.keyEvent(0x77, 0);
  print({ sent: true });
});
setTimeout(() => process.exit(0), 30000).unref();
