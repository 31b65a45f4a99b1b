// Walks the operator's road through the runtime console in Debian's chromium,
// headless, driven by playwright-core. Every page error and every
// content-security-policy violation fails the walk; each view is kept as a
// screenshot.
//
//   node console/browser.mjs WALK.json
//
// WALK.json: {"origin", "walk": "chosen" | "generated" | "locked",
//             "setupToken", "screenshots", "gate"}
// Prints {"secrets": [...]} (every secret the walk handled, for the log
// check) and exits 0, or prints the failure and exits 1.
import fs from "node:fs";
import path from "node:path";

import { exchange, self } from "./backend.mjs";
import { launch as launchChromium, newContext as newChromiumContext } from "../chromium.mjs";

const walk = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const { origin } = walk;
const TIMEOUT = 30000;
const secrets = [];
const problems = [];

function check(ok, what) {
  if (!ok) throw new Error(what);
}

const launch = () => launchChromium();
const newContext = (browser, name) => newChromiumContext(browser, name, problems, TIMEOUT);

async function open(context) {
  const page = await context.newPage();
  await page.goto(origin + "/");
  return page;
}

async function view(page, id) {
  await page.locator(`#${id}`).waitFor({ state: "visible" });
  for (const other of ["view-loading", "view-setup", "view-locked", "view-login", "view-console"]) {
    if (other !== id) check(await page.locator(`#${other}`).isHidden(), `#${other} is shown beside #${id}`);
  }
}

async function toast(page, text) {
  try {
    await page.waitForFunction(
      (t) => {
        const el = document.getElementById("toast");
        return el && !el.hidden && el.textContent === t;
      },
      text,
      { timeout: TIMEOUT },
    );
  } catch {
    throw new Error(`toast "${text}" not shown; it reads "${await page.locator("#toast").textContent()}"`);
  }
}

async function text(page, selector, want) {
  try {
    await page.waitForFunction(
      ([s, t]) => {
        const el = document.querySelector(s);
        return el && el.textContent.includes(t);
      },
      [selector, want],
      { timeout: TIMEOUT },
    );
  } catch {
    throw new Error(`${selector} does not show "${want}"; it reads "${await page.locator(selector).textContent()}"`);
  }
}

async function shot(page, name) {
  fs.mkdirSync(walk.screenshots, { recursive: true });
  await page.screenshot({ path: path.join(walk.screenshots, `${walk.walk}-${name}.png`), fullPage: true });
}

async function login(page, password) {
  await view(page, "view-login");
  await page.fill("#login-password", password);
  await page.click("#login-form button[type=submit]");
  await view(page, "view-console");
}

async function logout(page) {
  await page.click("#logout");
  await view(page, "view-login");
}

// The console's own calls made from the page, as a script of the operator would.
async function consoleCall(page, method, pathname) {
  return page.evaluate(
    async ([m, p]) => {
      const state = await (await fetch("/_velmar/console/state")).json();
      const res = await fetch("/_velmar/console" + p, {
        method: m,
        headers: { "content-type": "application/json", "x-csrf-token": state.csrfToken },
        body: m === "GET" ? undefined : "{}",
      });
      return { status: res.status, body: await res.json(), csrf: state.csrfToken };
    },
    [method, pathname],
  );
}

async function rememberSession(context) {
  for (const c of await context.cookies()) {
    if (c.name.includes("console")) secrets.push(c.value);
  }
}

async function chosenWalk(browser) {
  const first = await newContext(browser, "first");
  const page = await open(first);
  await view(page, "view-setup");
  await text(page, "#setup-window", "Setup stays open until");
  await shot(page, "setup");

  // A wrong setup token first: refused, the view stays.
  const password = "correct horse battery staple";
  secrets.push(password);
  await page.fill("#setup-token", "0123456789abcdef0123456789abcdef");
  await page.fill("#setup-password", password);
  await page.fill("#setup-confirm", password);
  await page.click("#setup-form button[type=submit]");
  await toast(page, "That setup token is not correct. Copy it from the agent's log.");
  await view(page, "view-setup");

  await page.fill("#setup-token", walk.setupToken);
  await page.fill("#setup-password", password);
  await page.fill("#setup-confirm", password);
  await page.click("#setup-form button[type=submit]");
  await view(page, "view-console");
  await toast(page, "Password set.");
  await text(page, "#initialized", "Initialized at");
  await text(page, "#bindings", "No Tarkel team is connected yet.");
  await rememberSession(first);
  await shot(page, "console");

  // Sign-out and sign-in, a wrong password first.
  await logout(page);
  await shot(page, "login");
  await page.fill("#login-password", "not the password at all");
  await page.click("#login-form button[type=submit]");
  await toast(page, "That password is not correct.");
  await login(page, password);

  // A password change signs the second browser out, not this one.
  const second = await newContext(browser, "second");
  const other = await open(second);
  await login(other, password);
  const next = "a new and longer console password";
  secrets.push(next);
  await page.fill("#password-current", password);
  await page.fill("#password-next", next);
  await page.click("#password-form button[type=submit]");
  await toast(page, "Password changed.");
  await other.reload();
  await view(other, "view-login");
  await login(other, next);
  await page.reload();
  await view(page, "view-console");
  await second.close();

  // A pairing code, exchanged by the backend: waiting for first use, then active.
  const minted = await consoleCall(page, "POST", "/pairing-codes");
  check(minted.status === 200, `pairing code: ${JSON.stringify(minted)}`);
  secrets.push(minted.body.code, minted.csrf);
  const keys = await exchange(origin, minted.body.code, {
    teamName: "Design team",
    pairedBy: "ann@example.test",
    backendOrigin: "https://tarkel.example.test",
  });
  secrets.push(keys.transportKey, keys.controlKey);
  await page.reload();
  await view(page, "view-console");
  await text(page, "#bindings", "Design team");
  await text(page, "#bindings .badge.pending", "waiting for first use");
  await text(page, "#bindings", "by ann@example.test · https://tarkel.example.test");
  await shot(page, "pending");
  const who = await self(origin, keys.transportKey);
  check(who.status === 200 && who.body.state === "active", `first use: ${JSON.stringify(who)}`);
  await page.reload();
  await text(page, "#bindings", "last used");
  check((await page.locator("#bindings .badge.pending").count()) === 0, "still waiting after its first use");
  await shot(page, "active");

  // "Revoke" asks first: dismissed, nothing happens; accepted, the team is gone.
  const revoke = page.locator("#bindings button.danger", { hasText: "Revoke" });
  const asked = [];
  page.once("dialog", (d) => {
    asked.push(d.message());
    d.dismiss();
  });
  await revoke.click();
  for (let i = 0; i < 300 && asked.length === 0; ++i) await new Promise((r) => setTimeout(r, 100));
  check(asked[0] === 'Revoke "Design team"? That team loses access to this agent immediately.', `asked: ${asked[0]}`);
  check((await self(origin, keys.transportKey)).status === 200, "dismissed, yet revoked");
  page.once("dialog", (d) => d.accept());
  await revoke.click();
  await toast(page, "Revoked.");
  await text(page, "#bindings", "No Tarkel team is connected yet.");
  check((await self(origin, keys.transportKey)).status === 401, "its key still works after the revoke");
  check((await self(origin, keys.controlKey)).status === 401, "its control key still works after the revoke");

  // Agent sign-in against the stand-in: unsafe links show nothing, then the
  // https link and the code form; the code is delivered and the attempt ends.
  await text(page, "#provider-status", "is not signed in yet. Sign in here or from Tarkel.");
  await page.click("#signin-start");
  await text(page, "#signin-message", "Waiting for a safe link");
  check(await page.locator("#signin-link").isHidden(), "a javascript: link is shown");
  check(await page.locator("#signin-device").isHidden(), "a javascript: device link is shown");
  check(await page.locator("#signin-input-form").isHidden(), "the code form is shown for a javascript: link");
  check((await page.locator("a[href^='javascript:']").count()) === 0, "a javascript: href is in the page");
  fs.writeFileSync(walk.gate, "");
  await page.locator("#signin-link").waitFor({ state: "visible" });
  const href = await page.locator("#signin-url").getAttribute("href");
  check(href === "https://signin.example.test/authorize?state=2", `link: ${href}`);
  await page.locator("#signin-input-form").waitFor({ state: "visible" });
  await shot(page, "signin");
  await page.fill("#signin-input", "  the-code  ");
  await page.click("#signin-input-form button[type=submit]");
  await toast(page, "Signed in.");
  await page.locator("#signin").waitFor({ state: "hidden" });

  // The tools job's list.
  await page.click("#tools-load");
  await text(page, "#tools", "git");
  await text(page, "#tools .badge.ok", "installed");
  await text(page, "#tools", "Version control");
  await shot(page, "tools");
  await first.close();
}

async function generatedWalk(browser) {
  const context = await newContext(browser, "generated");
  const page = await open(context);
  await view(page, "view-setup");
  await page.fill("#setup-token", walk.setupToken);
  await page.click("#setup-generate");
  await page.locator("#setup-generated").waitFor({ state: "visible" });
  check(await page.locator("#setup-form").isHidden(), "the form stays beside the generated password");
  const generated = (await page.locator("#generated-password").textContent()) ?? "";
  check(generated.length >= 12, `generated password: "${generated}"`);
  secrets.push(generated);
  await shot(page, "generated");
  await page.click("#setup-continue");
  await view(page, "view-console");
  check((await page.locator("#generated-password").textContent()) === "", "the password stays in the page");
  await rememberSession(context);
  await logout(page);
  await login(page, generated);
  await shot(page, "console");
  await context.close();
}

async function lockedWalk(browser) {
  const context = await newContext(browser, "locked");
  const page = await open(context);
  await view(page, "view-locked");
  await text(page, "#view-locked", "the window for setting it up has closed");
  await shot(page, "locked");
  await context.close();
}

const walks = { chosen: chosenWalk, generated: generatedWalk, locked: lockedWalk };

async function main() {
  const browser = await launch();
  try {
    await walks[walk.walk](browser);
  } finally {
    await browser.close();
  }
  if (problems.length) throw new Error(problems.join("\n"));
  process.stdout.write(JSON.stringify({ secrets }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  if (problems.length) console.error(problems.join("\n"));
  process.exit(1);
});
