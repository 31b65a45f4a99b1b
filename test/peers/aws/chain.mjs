// Runs fromNodeProviderChain() once per environment read from standard input
// and prints the access key id each one yields (or "none" on failure), so the
// C++ chain's choice can be compared with the JavaScript one.
import { fromNodeProviderChain } from "@aws-sdk/credential-providers";

const input = JSON.parse(await new Promise((resolve) => {
  let data = "";
  process.stdin.on("data", (d) => (data += d));
  process.stdin.on("end", () => resolve(data));
}));
const base = { ...process.env };
const out = [];
for (const env of input) {
  for (const k of Object.keys(process.env)) delete process.env[k];
  Object.assign(process.env, { PATH: base.PATH, ...env });
  try {
    const c = await fromNodeProviderChain({ ignoreCache: true })();
    out.push(c.accessKeyId);
  } catch {
    out.push("none");
  }
}
process.stdout.write(JSON.stringify(out));
