// Walks the chat page ("/chat") in Debian's chromium, headless, against a
// broker that runs the bundled example agent (one tool call, one permission
// request, an answer that quotes the prompt). Every page error and every
// content-security-policy violation the walk did not provoke fails it; the
// views are kept as screenshots, and a screenshot of a blank page fails it.
//
//   node chat/browser.mjs WALK.json
//
// WALK.json: {"origin", "walk": "keyless" | "keyed", "key", "screenshots"}
// Prints {"ok": true, ...} and exits 0, or prints the failure and exits 1.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { launch, newContext } from "../chromium.mjs";
import { inkShare } from "../png.mjs";

const walk = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const { origin } = walk;
const port = new URL(origin).port;
const TIMEOUT = 30000;
const problems = [];
const report = { ok: true, screenshots: [] };

function check(ok, what) {
  if (!ok) throw new Error(what);
}

// Every frame the page sent and received, parsed.
function recordFrames(page) {
  const frames = { sent: [], received: [] };
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => frames.sent.push(JSON.parse(f.payload)));
    ws.on("framereceived", (f) => frames.received.push(JSON.parse(f.payload)));
  });
  return frames;
}

async function shot(page, name) {
  fs.mkdirSync(walk.screenshots, { recursive: true });
  const file = path.join(walk.screenshots, `${walk.walk}-${name}.png`);
  const png = await page.screenshot({ path: file });
  const ink = inkShare(png);
  report.screenshots.push({ name, ink });
  check(ink > 0.01, `the ${name} screenshot is blank (${(ink * 100).toFixed(2)}% of it differs from its background)`);
}

async function status(page, want) {
  try {
    await page.waitForFunction((t) => document.getElementById("status").textContent === t, want, { timeout: TIMEOUT });
  } catch {
    throw new Error(`status "${want}" not shown; it reads "${await page.locator("#status").textContent()}"`);
  }
}

const last = (page, selector) => page.locator(`#transcript .turn:last-of-type ${selector}`);

async function lastTurnText(page) {
  return (await last(page, ".text").allTextContents()).join("");
}

// Sends `lines` as one message: Shift+Enter between them, Enter at the end.
async function say(page, ...lines) {
  await page.locator("#prompt").click();
  for (let i = 0; i < lines.length; i++) {
    if (i) await page.keyboard.press("Shift+Enter");
    await page.keyboard.insertText(lines[i]);
  }
  await page.keyboard.press("Enter");
}

async function answerPermission(page, option) {
  const card = last(page, ".permission");
  await card.waitFor({ state: "visible" });
  check((await card.textContent()).includes("The agent asks permission: Read the prompt"), "the question names its tool call");
  const names = await card.locator("button").allTextContents();
  check(JSON.stringify(names) === '["Allow","Deny"]', `options: ${JSON.stringify(names)}`);
  await card.locator("button", { hasText: option }).click();
  await card.waitFor({ state: "detached" });
}

// `want`: the text, or the texts any of which will do.
async function stopReason(page, want) {
  const reason = last(page, ".stop-reason");
  await reason.waitFor({ state: "visible" });
  const got = await reason.textContent();
  check([want].flat().includes(got), `stop reason "${got}", wanted "${want}"`);
}

// What a stopped turn ends with: the broker still answers a cancelled turn
// "end_turn" where the agent said "cancelled".
const STOPPED = ["Stopped.", "Done."];

// A prompt streams, its tool call goes from pending to completed, the
// question is answered by a click and the agent's answer shows the choice.
async function promptAndPermission(page, frames) {
  await say(page, "three short words");
  await last(page, ".user").waitFor();
  check((await last(page, ".user").textContent()) === "three short words", "the prompt is shown as sent");
  const thought = last(page, "details.thought");
  await thought.waitFor();
  check((await thought.textContent()) === "ThinkingThe prompt is the task; read it first.", `thought: ${await thought.textContent()}`);
  check(!(await thought.evaluate((d) => d.open)), "a thought is shown unfolded");
  const tool = last(page, ".tool");
  await tool.waitFor();
  check((await tool.locator(".title").textContent()) === "Read the prompt", "tool call title");
  check((await tool.getAttribute("data-status")) === "pending", "a new tool call is pending");
  check(await page.locator("#stop").isVisible(), "Stop is offered while the turn runs");
  await shot(page, "permission");
  const seen = [];
  const watcher = setInterval(async () => {
    try {
      seen.push(await lastTurnText(page));
    } catch {
      // the page is busy; the next look counts
    }
  }, 20);
  await answerPermission(page, "Allow");
  await stopReason(page, "Done.");
  clearInterval(watcher);
  const full = 'You said: "three short words". That is 3 words.';
  check((await lastTurnText(page)) === full, `answer: ${await lastTurnText(page)}`);
  check(seen.some((t) => t.length > 0 && t.length < full.length && full.startsWith(t)), `no partial answer was seen: ${JSON.stringify(seen)}`);
  check((await tool.getAttribute("data-status")) === "completed", "the allowed tool call completes");
  check(!(await page.locator("#stop").isVisible()), "Stop stays after the turn");
  const relayed = frames.received.find((f) => f.method === "session/request_permission");
  const answer = frames.sent.find((f) => relayed && f.id === relayed.id && f.result);
  check(answer && answer.result.outcome.outcome === "selected" && answer.result.outcome.optionId === "allow",
    `the client's reply: ${JSON.stringify(answer)}`);
  await shot(page, "answer");

  await say(page, "deny this one");
  await answerPermission(page, "Deny");
  await stopReason(page, "Done.");
  check((await lastTurnText(page)) === "I was not allowed to read the prompt.", `denied answer: ${await lastTurnText(page)}`);
  check((await last(page, ".tool").getAttribute("data-status")) === "failed", "the denied tool call fails");
}

// Markdown and hostile text: the answer quotes the prompt, so the agent's
// text holds whatever was sent.
async function markdownAndHostileText(page) {
  const lines = ["x", "", "```", "<b>code</b>", "```", "", "| a | b |", "|---|---|", "| 1 | **2** |", "",
    "## Heading", "", "- one", "- two", "", "> quoted", "",
    "[site](https://example.test/path) [bad](javascript:window.__pwned=1) <script>window.__pwned=1</script> " +
    '<img src=x onerror="window.__pwned=1"> *em* `tick`'];
  await say(page, ...lines);
  check((await last(page, ".user").textContent()) === lines.join("\n"), "Shift+Enter did not add lines to one message");
  await answerPermission(page, "Allow");
  await stopReason(page, "Done.");
  const text = last(page, ".text");
  check((await text.locator("pre code").textContent()) === "<b>code</b>", "a fenced block is code, as written");
  check(JSON.stringify(await text.locator("th").allTextContents()) === '["a","b"]', "table head");
  check(JSON.stringify(await text.locator("td").allTextContents()) === '["1","2"]', "table body");
  check((await text.locator("td strong").textContent()) === "2", "inline Markdown in a cell");
  check((await text.locator("h2").textContent()) === "Heading", "a heading");
  check(JSON.stringify(await text.locator("ul > li").allTextContents()) === '["one","two"]', "a list");
  check((await text.locator("blockquote").textContent()) === "quoted", "a quote");
  check((await text.locator('a[href="https://example.test/path"]').textContent()) === "site", "an https link");
  const hrefs = await text.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  check(JSON.stringify(hrefs) === '["https://example.test/path"]', `links: ${JSON.stringify(hrefs)}`);
  check((await text.locator("em").textContent()) === "em" && (await text.locator("p code").textContent()) === "tick",
    "emphasis and code spans");
  const inserted = await page.evaluate(() => ({
    elements: document.querySelectorAll("#transcript script, #transcript img, #transcript b").length,
    pwned: window.__pwned,
  }));
  check(inserted.elements === 0 && inserted.pwned === undefined, `agent HTML was inserted: ${JSON.stringify(inserted)}`);
  const shown = await lastTurnText(page);
  for (const literal of ["<script>window.__pwned=1</script>", '<img src=x onerror="window.__pwned=1">',
    "[bad](javascript:window.__pwned=1)"]) {
    check(shown.includes(literal), `not shown as text: ${literal}`);
  }
  await shot(page, "markdown");
}

// Stop cancels the running turn; a question still open is withdrawn by the
// broker and its card goes.
async function stopAndWithdraw(page, frames) {
  const words = Array.from({ length: 150 }, (_, i) => `w${i}`).join(" ");
  await say(page, words);
  await answerPermission(page, "Allow");
  await page.waitForFunction(() => {
    const t = document.querySelector("#transcript .turn:last-of-type .text");
    return t && t.textContent.length > 20;
  });
  // The next message goes the moment the stopped turn ends, while the broker
  // may still be winding it down and refusing prompts as busy.
  const sentAtOnce = page.evaluate(() => new Promise((resolve) => {
    const transcript = document.getElementById("transcript");
    const watch = new MutationObserver(() => {
      if (!transcript.querySelector(".turn:last-of-type .stop-reason")) return;
      watch.disconnect();
      const prompt = document.getElementById("prompt");
      prompt.value = "a question nobody answers";
      prompt.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      resolve();
    });
    watch.observe(transcript, { childList: true, subtree: true });
  }));
  await page.click("#stop");
  await sentAtOnce;
  const stopped = page.locator("#transcript .turn:nth-last-of-type(2)");
  check(STOPPED.includes(await stopped.locator(".stop-reason").textContent()), "the stopped turn's reason");
  const text = (await stopped.locator(".text").allTextContents()).join("");
  check(text.length < words.length, "the answer ran to its end after Stop");
  check(frames.sent.some((f) => f.method === "session/cancel" && f.id === undefined), "session/cancel was not sent");

  await last(page, ":is(.permission, .error)").waitFor({ state: "visible" });
  check(!(await last(page, ".error").count()), `the message sent at once failed: ${await last(page, ".error").allTextContents()}`);
  check((await last(page, ".user").textContent()) === "a question nobody answers", "the message sent at once");
  report.busyAfterStop = frames.received.filter((f) => f.error && f.error.code === -32001).length;
  const asked = frames.received.filter((f) => f.method === "session/request_permission").pop();
  await page.click("#stop");
  await last(page, ".permission").waitFor({ state: "detached" });
  await stopReason(page, STOPPED);
  check(frames.received.some((f) => f.method === "$/cancel_request" && f.params.requestId === asked.id),
    "the broker did not withdraw the question");
  // (the page's own requests count their ids apart from the broker's)
  check(!frames.sent.some((f) => f.id === asked.id && !f.method), "the withdrawn question was answered");
}

// A reload resumes the session: the same id, session/resume and no
// session/new, the conversation still shown, and the next prompt answered.
async function reloadResumes(context, page) {
  const before = await page.evaluate(() => sessionStorage.getItem("velmar.chat.session"));
  check(/^sess_/.test(before || ""), `session id kept: ${before}`);
  const turnsBefore = await page.locator("#transcript .turn").count();
  const frames = recordFrames(page);
  await page.reload();
  await status(page, "Resumed the earlier conversation.");
  check((await page.evaluate(() => sessionStorage.getItem("velmar.chat.session"))) === before, "the session id changed");
  const resume = frames.sent.find((f) => f.method === "session/resume");
  check(resume && resume.params.sessionId === before, `resume: ${JSON.stringify(resume)}`);
  check(resume.params._meta["velmar-ext/permissionPolicy"] === "relay", "the resume asks for the relay");
  check(!frames.sent.some((f) => f.method === "session/new"), "a reload opened a new session");
  check((await page.locator("#transcript .turn").count()) === turnsBefore, "the conversation is gone after the reload");
  await say(page, "after the reload");
  await answerPermission(page, "Allow");
  await stopReason(page, "Done.");
  check((await lastTurnText(page)) === 'You said: "after the reload". That is 3 words.', "no answer after the reload");
  await shot(page, "resumed");
  void context;
}

// New opens a fresh session and clears the page.
async function newConversation(page, frames) {
  const from = frames.sent.length;
  const before = await page.evaluate(() => sessionStorage.getItem("velmar.chat.session"));
  await page.click("#new");
  await status(page, "Connected.");
  const opened = frames.sent.slice(from).find((f) => f.method === "session/new");
  check(opened && opened.params._meta["velmar-ext/permissionPolicy"] === "relay", "New opens a relayed session");
  const now = await page.evaluate(() => sessionStorage.getItem("velmar.chat.session"));
  check(now && now !== before, "New kept the old session");
  check((await page.locator("#transcript .turn").count()) === 0, "New left the old conversation on the page");
}

// The page's policy lets it connect to its own origin only.
async function policyKeepsThePageHome(page) {
  const before = problems.length;
  await page.evaluate(async () => {
    try {
      new WebSocket("ws://127.0.0.2:9/");
    } catch {
      // refused outright, as the policy may do
    }
    await fetch("http://example.test/").catch(() => {});
    await new Promise((r) => setTimeout(r, 200));
  });
  const provoked = problems.splice(before);
  check(provoked.some((p) => p.includes("connect-src ws://127.0.0.2:9")), `no violation for a foreign WebSocket: ${provoked}`);
  check(provoked.some((p) => p.includes("connect-src http://example.test")), `no violation for a foreign fetch: ${provoked}`);
}

// A page the broker did not serve on this origin: a host name rebound to
// 127.0.0.1 (the browser resolves rebound.test there) and another port of
// this host. The first is the chat page itself under a foreign name.
async function foreignOriginsAreRefused(browser) {
  const context = await newContext(browser, "rebound", problems, TIMEOUT);
  const page = await context.newPage();
  await page.goto(`http://rebound.test:${port}/chat`);
  await status(page, "Could not connect to the broker.");
  check(await page.locator("#key-form").isVisible(), "the refused page offers the key form");
  check(await page.locator("#prompt").isDisabled(), "a refused page lets one type");
  await shot(page, "rebound");
  await context.close();

  const server = http.createServer((_req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title><p>elsewhere</p>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const elsewhere = await newContext(browser, "elsewhere", problems, TIMEOUT);
  const other = await elsewhere.newPage();
  await other.goto(`http://127.0.0.1:${server.address().port}/`);
  const outcome = await other.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url, ["acp.v1"]);
    ws.onopen = () => resolve("open");
    ws.onclose = () => resolve("refused");
  }), `ws://127.0.0.1:${port}/acp`);
  check(outcome === "refused", "a page on another port connected");
  await elsewhere.close();
  server.close();
}

async function keylessWalk(browser) {
  const context = await newContext(browser, "chat", problems, TIMEOUT);
  const page = await context.newPage();
  const frames = recordFrames(page);
  const response = await page.goto(origin + "/chat");
  check(response.headers()["cache-control"] === "no-store", "the page may be cached");
  await status(page, "Connected.");
  check(await page.locator("#key-form").isHidden(), "a keyless broker asks for a key");
  check(frames.sent[0].method === "initialize" && frames.sent[1].method === "session/new", "initialize, then session/new");
  await shot(page, "empty");
  await promptAndPermission(page, frames);
  await markdownAndHostileText(page);
  await stopAndWithdraw(page, frames);
  await reloadResumes(context, page);
  await policyKeepsThePageHome(page);
  await newConversation(page, frames);
  await context.close();
  await foreignOriginsAreRefused(browser);
}

// With a key the page asks for it once, keeps it in the tab's session
// storage only, and sends it as the subprotocol item.
async function keyedWalk(browser) {
  const context = await newContext(browser, "keyed", problems, TIMEOUT);
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(r));
  // WebSocket handshakes are not among the page's requests; the browser's
  // own protocol shows their headers.
  const handshakes = [];
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  cdp.on("Network.webSocketWillSendHandshakeRequest", (e) => handshakes.push(e.request));
  cdp.on("Network.webSocketCreated", (e) => requests.push({ url: () => e.url }));
  await page.goto(origin + "/chat");
  await status(page, "Could not connect to the broker.");
  await page.locator("#key-form").waitFor({ state: "visible" });
  await shot(page, "key");
  await page.fill("#key", "not-the-key");
  await page.click("#key-form button[type=submit]");
  await page.waitForFunction(() => document.getElementById("key-reason").textContent.startsWith("The broker refused this key"));
  await page.fill("#key", walk.key);
  await page.click("#key-form button[type=submit]");
  await status(page, "Connected.");
  const kept = await page.evaluate(() => ({
    session: sessionStorage.getItem("velmar.chat.key"),
    local: JSON.stringify(localStorage),
    cookie: document.cookie,
  }));
  check(kept.session === walk.key && kept.local === "{}" && kept.cookie === "", `where the key is kept: ${JSON.stringify(kept)}`);
  const upgrade = handshakes.pop();
  const header = upgrade && Object.entries(upgrade.headers).find(([name]) => name.toLowerCase() === "sec-websocket-protocol");
  const offered = header && header[1];
  check(offered === `acp.v1, velmar.bearer.${walk.key}`, `offered subprotocols: ${offered}`);
  check(!requests.some((r) => r.url().includes(walk.key)), "the key travelled in a URL");
  await say(page, "with a key");
  await answerPermission(page, "Allow");
  await stopReason(page, "Done.");
  await page.reload();
  await status(page, "Resumed the earlier conversation.");
  check(await page.locator("#key-form").isHidden(), "the key was asked for again after a reload");
  await shot(page, "keyed");
  await context.close();
}

// The blank check itself: an empty page must count as blank.
async function blankIsBlank(browser) {
  const context = await newContext(browser, "blank", problems, TIMEOUT);
  const page = await context.newPage();
  await page.setContent("<!doctype html><title>blank</title>");
  const ink = inkShare(await page.screenshot());
  check(ink <= 0.01, `an empty page passes for a page with content (${ink})`);
  await context.close();
}

const walks = { keyless: keylessWalk, keyed: keyedWalk };

async function main() {
  const browser = await launch(["--host-resolver-rules=MAP rebound.test 127.0.0.1"]);
  try {
    await blankIsBlank(browser);
    await walks[walk.walk](browser);
  } finally {
    await browser.close();
  }
  if (problems.length) throw new Error(problems.join("\n"));
  process.stdout.write(JSON.stringify(report));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  if (problems.length) console.error(problems.join("\n"));
  process.exit(1);
});
