// Debian's chromium, headless, driven by playwright-core: the browser the
// page tests share, and browser contexts whose pages report every page
// error and content-security-policy violation into a list.
import { execFileSync } from "node:child_process";

import { chromium } from "playwright-core";

// `args`: more command-line switches (a host resolver rule, say).
export async function launch(args = []) {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      ...args,
    ],
  });
}

// A context whose pages push "<name>: page error: …" and "<name>: CSP
// violation: …" onto `problems`.
export async function newContext(browser, name, problems, timeout) {
  const context = await browser.newContext();
  context.setDefaultTimeout(timeout);
  await context.exposeBinding("__reportViolation", (_source, text) => problems.push(`${name}: CSP violation: ${text}`));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  context.on("page", (page) => {
    page.on("pageerror", (e) => problems.push(`${name}: page error: ${e.message}`));
  });
  return context;
}
