// Signs the requests read from standard input with @smithy/signature-v4 and
// prints the produced headers (or the presigned URL) for each, so the C++
// signer can be compared with the reference one on the same inputs.
// Input: a JSON array of cases; output: a JSON array of results, same order.
import { SignatureV4 } from "@smithy/signature-v4";
import { HttpRequest } from "@smithy/protocol-http";
import { Sha256 } from "@aws-crypto/sha256-js";

function decode(s) {
  return decodeURIComponent(s.replace(/%(?![0-9A-Fa-f]{2})/g, "%25"));
}

function toRequest(c) {
  const m = /^([a-z]+):\/\/([^/?#]+)([^?#]*)(?:\?([^#]*))?/i.exec(c.url);
  const [, scheme, authority, path, query] = m;
  const hostMatch = /^(.*?)(?::(\d+))?$/.exec(authority);
  const q = {};
  for (const item of (query ?? "").split("&")) {
    if (!item) continue;
    const eq = item.indexOf("=");
    const k = decode(eq < 0 ? item : item.slice(0, eq));
    const v = eq < 0 ? "" : decode(item.slice(eq + 1));
    if (k in q) q[k] = [].concat(q[k], v);
    else q[k] = v;
  }
  const headers = {};
  for (const [k, v] of c.headers ?? []) {
    const existing = Object.keys(headers).find((h) => h.toLowerCase() === k.toLowerCase());
    if (existing) headers[existing] += "," + v;
    else headers[k] = v;
  }
  if (!Object.keys(headers).some((h) => h.toLowerCase() === "host")) headers.host = authority;
  return new HttpRequest({
    method: c.method,
    protocol: scheme + ":",
    hostname: hostMatch[1],
    port: hostMatch[2] ? Number(hostMatch[2]) : undefined,
    path: path || "/",
    query: q,
    headers,
    body: c.body ?? undefined,
  });
}

const input = JSON.parse(await new Promise((resolve) => {
  let data = "";
  process.stdin.on("data", (d) => (data += d));
  process.stdin.on("end", () => resolve(data));
}));

const out = [];
for (const c of input) {
  const signer = new SignatureV4({
    credentials: { accessKeyId: c.access_key_id, secretAccessKey: c.secret_access_key, sessionToken: c.session_token || undefined },
    region: c.region,
    service: c.service,
    sha256: Sha256,
    uriEscapePath: c.service !== "s3",
    applyChecksum: !!c.content_sha256_header,
  });
  const req = toRequest(c);
  const signingDate = new Date(c.time * 1000);
  if (c.presign_expires) {
    // Presigned links carry no body hash.
    req.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
    const skip = new Set(["x-amz-content-sha256"]);
    const p = await signer.presign(req, { signingDate, expiresIn: c.presign_expires, unhoistableHeaders: skip, unsignableHeaders: skip });
    out.push({ query: p.query });
  } else {
    if (c.unsigned_payload) req.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
    const s = await signer.sign(req, { signingDate });
    const h = {};
    for (const [k, v] of Object.entries(s.headers)) h[k.toLowerCase()] = v;
    out.push({ headers: h });
  }
}
process.stdout.write(JSON.stringify(out));
