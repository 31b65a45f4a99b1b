// The sign-in event stream of the runtime console read twice at once: by the
// `eventsource` client with a fetch that carries the session cookie, and as
// the raw bytes on the wire. The attempt runs the gated stand-in sign-in.
//
//   node console/events.mjs STREAM.json
//
// STREAM.json: {"origin", "setupToken", "gate", "keepAlive": bool}
// Prints {"frames": [...], "results": [...], "lastEventIds": [...], "raw": "..."}.
import fs from "node:fs";

import { EventSource } from "eventsource";

import { consolePost, setUp } from "./backend.mjs";

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const { origin } = input;

async function until(what, predicate, ms = 60000) {
  const end = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function main() {
  const session = await setUp(origin, input.setupToken, "a password for the stream test");
  const started = await consolePost(origin, session, "/signin/start");
  if (started.status !== 200) throw new Error(`start: ${started.status} ${started.body}`);
  const { attemptId } = JSON.parse(started.body);
  const url = `${origin}/_velmar/console/signin/events?attemptId=${encodeURIComponent(attemptId)}`;

  let raw = "";
  const rawDone = (async () => {
    const res = await fetch(url, { headers: { cookie: session.cookie } });
    if (res.status !== 200) throw new Error(`raw stream: ${res.status}`);
    const decoder = new TextDecoder();
    for await (const chunk of res.body) raw += decoder.decode(chunk, { stream: true });
  })();

  const frames = [];
  const results = [];
  const lastEventIds = [];
  const es = new EventSource(url, {
    fetch: (u, init) => fetch(u, { ...init, headers: { ...init.headers, cookie: session.cookie } }),
  });
  es.addEventListener("frame", (e) => {
    frames.push(JSON.parse(e.data));
    lastEventIds.push(e.lastEventId);
  });
  es.addEventListener("result", (e) => {
    results.push(JSON.parse(e.data));
    lastEventIds.push(e.lastEventId);
    es.close();
  });

  await until("the marker frame", () => frames.length >= 3 && raw.includes("Waiting for a safe link"));
  if (input.keepAlive) await until("the keep-alive comment", () => raw.includes("\n:\n\n"), 40000);
  fs.writeFileSync(input.gate, "");
  await until("the safe link", () => frames.length >= 4);
  const delivered = await consolePost(origin, session, "/signin/input", { attemptId, text: "the-code" });
  if (delivered.status !== 200) throw new Error(`input: ${delivered.status} ${delivered.body}`);
  await until("the result", () => results.length === 1);
  await rawDone;
  process.stdout.write(JSON.stringify({ frames, results, lastEventIds, raw }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
