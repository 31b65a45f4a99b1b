// The hosted product's backend as the broker meets it: Node's own fetch with
// explicit headers, for the pairing exchange and the self-service routes.
// Imported by the browser walk; run alone it reads a JSON list of requests
// on standard input and prints their answers:
//   [{"method":"POST","path":"/_velmar/pairing/exchange","headers":{...},"body":"..."}]
//   -> [{"status":200,"headers":{...},"body":"..."}]

export async function call(origin, { method = "GET", path, headers = {}, body }) {
  const res = await fetch(origin + path, { method, headers, body, redirect: "manual" });
  const out = { status: res.status, headers: {}, body: await res.text() };
  for (const [k, v] of res.headers) out.headers[k] = v;
  return out;
}

function json(answer) {
  try {
    return JSON.parse(answer.body);
  } catch {
    throw new Error(`not JSON (${answer.status}): ${answer.body}`);
  }
}

// Exchanges a pairing code for a binding's keys as the backend does.
export async function exchange(origin, code, client) {
  const answer = await call(origin, {
    method: "POST",
    path: "/_velmar/pairing/exchange",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ code, client }),
  });
  if (answer.status !== 200) throw new Error(`exchange: ${answer.status} ${answer.body}`);
  return json(answer);
}

// "Who am I" with a binding's key: {status, body}.
export async function self(origin, key) {
  const answer = await call(origin, { path: "/_velmar/bindings/self", headers: { authorization: `Bearer ${key}` } });
  return { status: answer.status, body: answer.status === 200 ? json(answer) : answer.body };
}

export async function revokeSelf(origin, key) {
  const answer = await call(origin, {
    method: "POST",
    path: "/_velmar/bindings/self/revoke",
    headers: { authorization: `Bearer ${key}` },
  });
  return { status: answer.status, body: answer.body };
}

// Sets the console up with the setup token and a password and returns the
// session: the cookie pair to send back and the CSRF token.
export async function setUp(origin, setupToken, password) {
  const res = await fetch(origin + "/_velmar/console/setup", {
    method: "POST",
    headers: { origin, "content-type": "application/json" },
    body: JSON.stringify({ setupToken, password }),
  });
  if (res.status !== 200) throw new Error(`setup: ${res.status} ${await res.text()}`);
  const cookie = res.headers
    .getSetCookie()
    .map((c) => c.split(";")[0])
    .join("; ");
  const state = await fetch(origin + "/_velmar/console/state", { headers: { cookie } });
  return { cookie, csrf: (await state.json()).csrfToken };
}

// A console write with the session's cookie and CSRF token.
export async function consolePost(origin, session, pathname, body) {
  const res = await fetch(origin + "/_velmar/console" + pathname, {
    method: "POST",
    headers: { origin, cookie: session.cookie, "x-csrf-token": session.csrf, "content-type": "application/json" },
    body: JSON.stringify(body ?? {}),
  });
  return { status: res.status, body: await res.text() };
}

async function main() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const { origin, requests } = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const out = [];
  for (const r of requests) out.push(await call(origin, r));
  process.stdout.write(JSON.stringify(out));
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main().catch((e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  });
}
