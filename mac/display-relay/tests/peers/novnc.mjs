// noVNC in Debian's headless chromium against display-relay, through a
// bridge of this script's own: an HTTP server on 127.0.0.1 that serves
// noVNC's files and a page importing core/rfb.js, and a WebSocket route
// carried to the relay's Unix socket. The script starts the relay itself (so
// it is the relay's parent) and the tests' X client, and checks that the
// canvas shows the window's colour and follows a repaint.
//
//   node novnc.mjs PEERS_DIR RELAY X_CLIENT DISPLAY
//
// Prints {"ok": true, ...} and exits 0, or prints what went wrong and exits 1.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

const [peersDir, relayProgram, xClientProgram, display] = process.argv.slice(2);
const require = createRequire(path.join(peersDir, "package.json"));
const { WebSocketServer } = require("ws");
const { launch } = await import(pathToFileURL(path.join(peersDir, "chromium.mjs")).href);
const novncDir = path.join(peersDir, "node_modules", "@novnc", "novnc");
const TIMEOUT = 30000;

const print = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const children = [];
let browser;
async function finish(code, report) {
  print(report);
  if (browser) await browser.close().catch(() => {});
  for (const c of children) c.kill("SIGKILL");
  process.exit(code);
}
setTimeout(() => finish(1, { error: "timed out" }), 90000).unref();

// Lines of a child's standard output, one promise per wanted line.
function lines(child) {
  const waiting = [];
  const seen = [];
  readline.createInterface({ input: child.stdout }).on("line", (l) => {
    seen.push(l);
    for (const w of [...waiting]) if (w.test(l)) { waiting.splice(waiting.indexOf(w), 1); w.resolve(l); }
  });
  return (test) => new Promise((resolve, reject) => {
    const hit = seen.find(test);
    if (hit) return resolve(hit);
    waiting.push({ test, resolve });
    setTimeout(() => reject(new Error("no line came")), TIMEOUT).unref();
  });
}

const env = { ...process.env, DISPLAY: display };
delete env.TARKEL_MAC_SCREEN_PARENT;
const app = spawn(xClientProgram, ["--window", "0,0,1280,800,c02020", "--focus", "0"], { env, stdio: ["pipe", "pipe", "inherit"] });
children.push(app);
const appLine = lines(app);
await appLine((l) => l.includes('"ready"'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "novnc-"));
const socketPath = path.join(dir, "relay.sock");
const relay = spawn(relayProgram, [socketPath], { env, stdio: ["ignore", "pipe", "inherit"] });
children.push(relay);
await lines(relay)((l) => l === "listening on " + socketPath);

const page = `<!doctype html><html><body style="margin:0"><div id="screen" style="width:1280px;height:800px"></div>
<script type="module">
import RFB from "/novnc/core/rfb.js";
window.events = [];
const rfb = new RFB(document.getElementById("screen"), "ws://" + location.host + "/ws");
rfb.addEventListener("connect", () => window.events.push("connect"));
rfb.addEventListener("disconnect", (e) => window.events.push("disconnect " + e.detail.clean));
rfb.addEventListener("desktopname", (e) => { window.desktopName = e.detail.name; });
window.pixel = (x, y) => {
  const canvas = document.querySelector("#screen canvas");
  if (!canvas || canvas.width < x) return null;
  return Array.from(canvas.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3));
};
</script></body></html>`;

const types = { ".js": "text/javascript", ".html": "text/html" };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (url.pathname === "/") {
    res.writeHead(200, { "content-type": "text/html" });
    return res.end(page);
  }
  const file = path.join(novncDir, path.normalize(url.pathname.replace(/^\/novnc\//, "")));
  if (!url.pathname.startsWith("/novnc/") || !file.startsWith(novncDir + path.sep) || !fs.existsSync(file)) {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
  fs.createReadStream(file).pipe(res);
});
const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  if (req.url !== "/ws") return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => {
    const unix = net.connect(socketPath);
    unix.on("data", (d) => ws.send(d));
    unix.on("close", () => ws.close());
    ws.on("message", (d) => unix.write(d));
    ws.on("close", () => unix.destroy());
  });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const close = (a, b) => a && a.every((v, i) => Math.abs(v - b[i]) <= 24);
try {
  browser = await launch();
  const tab = await browser.newPage();
  const errors = [];
  tab.on("pageerror", (e) => errors.push(e.message));
  await tab.goto(origin + "/");
  await tab.waitForFunction(() => window.events && window.events.includes("connect"), null, { timeout: TIMEOUT });
  const red = [0xc0, 0x20, 0x20];
  await tab.waitForFunction((want) => {
    const p = window.pixel(100, 100);
    return p && p.every((v, i) => Math.abs(v - want[i]) <= 24);
  }, red, { timeout: TIMEOUT, polling: 100 });
  const first = await tab.evaluate(() => window.pixel(100, 100));
  const name = await tab.evaluate(() => window.desktopName);
  // A repaint reaches the canvas through later incremental updates.
  app.stdin.write("paint 0 2040c0\n");
  await appLine((l) => l.includes('"done":"paint"'));
  const blue = [0x20, 0x40, 0xc0];
  await tab.waitForFunction((want) => {
    const p = window.pixel(100, 100);
    return p && p.every((v, i) => Math.abs(v - want[i]) <= 24);
  }, blue, { timeout: TIMEOUT, polling: 100 });
  const second = await tab.evaluate(() => window.pixel(100, 100));
  if (errors.length) await finish(1, { error: "page errors", errors });
  await finish(0, { ok: close(first, red) && close(second, blue), first, second, name });
} catch (e) {
  await finish(1, { error: String(e && e.stack || e) });
}
