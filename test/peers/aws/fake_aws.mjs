// A loopback stand-in for the AWS endpoints the broker calls. S3 requests are
// checked by re-signing them with @smithy/signature-v4 (403
// SignatureDoesNotMatch on any difference) and then handed to a real s3rver;
// Secrets Manager, STS, the container credentials endpoint and IMDSv2 are
// answered here. Prints {"port":N} once listening (also into the file named
// by the first argument); stops on stdin EOF.
//
// Scripted failures through GET /__control/<what>/<n>: throttle (Secrets
// Manager ThrottlingException), fail5xx (S3 SlowDown), hang (the next n
// Secrets Manager calls are never answered), container_ttl (seconds until the
// container credentials expire; negative: already expired), container_fail
// (the next n container credential calls answer 500), expire_tokens (every
// session token issued so far expires now). GET /__stats gives the counters
// sm_calls and container_calls, which /__control/<counter>/0 resets.
import http from "node:http";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import S3rver from "s3rver";
import { SignatureV4 } from "@smithy/signature-v4";
import { HttpRequest } from "@smithy/protocol-http";
import { Sha256 } from "@aws-crypto/sha256-js";

export const KEYS = { AKIDTEST: "test/secret+key=" };
const SECRETS = { "app/db": JSON.stringify({ password: "hunter2", user: "app" }) };

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "fake-s3-"));
const s3 = new S3rver({ port: 0, address: "127.0.0.1", silent: true, directory: dir, configureBuckets: [{ name: "bkt" }, { name: "my.bucket" }] });
const s3addr = await s3.run();
const s3port = s3addr.port;

function sha256hex(buf) { return crypto.createHash("sha256").update(buf).digest("hex"); }

function splitUrl(url) {
  const q = url.indexOf("?");
  const p = q < 0 ? url : url.slice(0, q);
  const query = {};
  for (const item of (q < 0 ? "" : url.slice(q + 1)).split("&")) {
    if (!item) continue;
    const eq = item.indexOf("=");
    const k = decodeURIComponent(eq < 0 ? item : item.slice(0, eq));
    const v = eq < 0 ? "" : decodeURIComponent(item.slice(eq + 1));
    if (k in query) query[k] = [].concat(query[k], v); else query[k] = v;
  }
  return { path: p, query };
}

function amzDate(s) {
  return new Date(Date.UTC(+s.slice(0, 4), +s.slice(4, 6) - 1, +s.slice(6, 8), +s.slice(9, 11), +s.slice(11, 13), +s.slice(13, 15)));
}

// Returns null when the signature is right, else [code, message].
async function verify(req, body) {
  const { path: p, query } = splitUrl(req.url);
  const presigned = "X-Amz-Signature" in query;
  let akid, date, region, service, signedHeaders, signature;
  if (presigned) {
    [akid, date, region, service] = query["X-Amz-Credential"].split("/");
    signedHeaders = query["X-Amz-SignedHeaders"].split(";");
    signature = query["X-Amz-Signature"];
    const start = amzDate(query["X-Amz-Date"]);
    if (Date.now() > start.getTime() + Number(query["X-Amz-Expires"]) * 1000) return ["AccessDenied", "Request has expired"];
  } else {
    const auth = req.headers.authorization;
    if (!auth) return ["AccessDenied", "Access Denied"];
    const m = /Credential=([^/]+)\/(\d+)\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]+)/.exec(auth);
    if (!m) return ["AuthorizationHeaderMalformed", "bad Authorization header"];
    [, akid, date, region, service] = m;
    signedHeaders = m[5].split(";");
    signature = m[6];
  }
  const token = presigned ? query["X-Amz-Security-Token"] : req.headers["x-amz-security-token"];
  // Temporary keys (ASIA...) share the test secret and need a token issued here.
  const temporary = akid.startsWith("ASIA") && issued.has(token);
  const secret = temporary ? KEYS.AKIDTEST : KEYS[akid];
  if (!secret) return ["InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."];
  if (temporary && Date.now() >= issued.get(token).getTime()) return ["ExpiredToken", "The provided token has expired."];
  const headers = {};
  for (const h of signedHeaders) headers[h] = req.headers[h] ?? "";
  const signer = new SignatureV4({ credentials: { accessKeyId: akid, secretAccessKey: secret, sessionToken: token }, region, service, sha256: Sha256, uriEscapePath: service !== "s3", applyChecksum: false });
  let expected;
  if (presigned) {
    const q = { ...query };
    for (const k of Object.keys(q)) if (k.startsWith("X-Amz-")) delete q[k];
    const r = new HttpRequest({ method: req.method, protocol: "http:", hostname: "127.0.0.1", path: p, query: q, headers: { ...headers, "x-amz-content-sha256": "UNSIGNED-PAYLOAD" } });
    const skip = new Set(["x-amz-content-sha256"]);
    const out = await signer.presign(r, { signingDate: amzDate(query["X-Amz-Date"]), expiresIn: Number(query["X-Amz-Expires"]), unhoistableHeaders: skip, unsignableHeaders: skip });
    expected = out.query["X-Amz-Signature"];
  } else {
    const payload = req.headers["x-amz-content-sha256"];
    if (payload && payload !== "UNSIGNED-PAYLOAD" && payload !== sha256hex(body)) return ["XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header does not match what was computed."];
    if (!payload) headers["x-amz-content-sha256"] = sha256hex(body);
    const r = new HttpRequest({ method: req.method, protocol: "http:", hostname: "127.0.0.1", path: p, query, headers });
    const skip = new Set(payload ? [] : ["x-amz-content-sha256"]);
    const out = await signer.sign(r, { signingDate: amzDate(req.headers["x-amz-date"]), unsignableHeaders: skip });
    expected = /Signature=([0-9a-f]+)/.exec(out.headers.authorization)[1];
    if (!payload) delete headers["x-amz-content-sha256"];
  }
  if (expected !== signature) return ["SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided."];
  return null;
}

const state = { throttle: 0, fail5xx: 0, hang: 0, container_ttl: 3600, container_fail: 0, sm_calls: 0, container_calls: 0, requests: [] };
// Session tokens handed out, with their expiry: requests signed with an
// expired one are refused with ExpiredToken, as AWS does.
const issued = new Map();
let serial = 0;
const creds = (akid, exp) => {
  const expiration = exp ?? new Date(Date.now() + 3600e3);
  const token = `session-token-${akid}-${++serial}`;
  issued.set(token, expiration);
  return { AccessKeyId: akid, SecretAccessKey: KEYS.AKIDTEST, Token: token, Expiration: expiration.toISOString() };
};

function stsXml(action, akid) {
  const c = creds(akid);
  return `<${action}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><${action}Result><Credentials><AccessKeyId>${akid}</AccessKeyId><SecretAccessKey>${c.SecretAccessKey}</SecretAccessKey><SessionToken>${c.Token}</SessionToken><Expiration>${c.Expiration}</Expiration></Credentials></${action}Result></${action}Response>`;
}

const server = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks);
  state.requests.push(`${req.method} ${req.url}`);
  const send = (status, headers, text) => { res.writeHead(status, headers); res.end(text); };
  const s3error = (status, code, message) => send(status, { "content-type": "application/xml" }, `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message><RequestId>1</RequestId></Error>`);

  if (req.url.startsWith("/__control/")) {
    const [, , what, n] = req.url.split("/");
    if (what === "expire_tokens") { for (const t of issued.keys()) issued.set(t, new Date(Date.now() - 1000)); return send(200, {}, "ok"); }
    state[what] = Number(n);
    return send(200, {}, "ok");
  }
  if (req.url === "/__stats") return send(200, { "content-type": "application/json" }, JSON.stringify({ sm_calls: state.sm_calls, container_calls: state.container_calls }));
  if (req.url.startsWith("/latest/")) {
    if (req.method === "PUT" && req.url === "/latest/api/token") return send(200, {}, "imds-token");
    if (req.headers["x-aws-ec2-metadata-token"] !== "imds-token") return send(401, {}, "");
    if (req.url === "/latest/meta-data/iam/security-credentials/") return send(200, {}, "velmar-role");
    if (req.url === "/latest/meta-data/iam/security-credentials/velmar-role") return send(200, { "content-type": "application/json" }, JSON.stringify({ Code: "Success", ...creds("ASIAIMDS") }));
    if (req.url === "/latest/meta-data/placement/region") return send(200, {}, "eu-central-1");
    return send(404, {}, "");
  }
  if (req.url === "/container-creds") {
    state.container_calls++;
    if (req.headers.authorization !== "container-auth") return send(401, {}, JSON.stringify({ message: "bad token" }));
    if (state.container_fail > 0) { state.container_fail--; return send(500, {}, JSON.stringify({ message: "credentials service unavailable" })); }
    return send(200, { "content-type": "application/json" }, JSON.stringify(creds("ASIACONTAINER", new Date(Date.now() + state.container_ttl * 1000))));
  }
  const target = req.headers["x-amz-target"];
  if (target?.startsWith("secretsmanager.")) {
    state.sm_calls++;
    if (state.hang > 0) { state.hang--; return; }  // never answered: the caller's timeout decides
    const err = await verify(req, body);
    const json = (status, type, obj) => send(status, { "content-type": "application/x-amz-json-1.1", ...(type ? { "x-amzn-errortype": type } : {}) }, JSON.stringify(obj));
    const smCode = { SignatureDoesNotMatch: "UnrecognizedClientException", ExpiredToken: "ExpiredTokenException" };
    if (err) return json(400, err[0], { __type: `com.amazonaws.secretsmanager#${smCode[err[0]] ?? err[0]}`, message: err[1] });
    if (state.throttle > 0) { state.throttle--; return json(400, "ThrottlingException", { __type: "ThrottlingException", message: "Rate exceeded" }); }
    const { SecretId } = JSON.parse(body.toString());
    if (!(SecretId in SECRETS)) return json(400, "ResourceNotFoundException", { __type: "com.amazonaws.secretsmanager#ResourceNotFoundException", message: "Secrets Manager can't find the specified secret." });
    return json(200, null, { ARN: `arn:aws:secretsmanager:us-east-1:123456789012:secret:${SecretId}-AbCdEf`, Name: SecretId, SecretString: SECRETS[SecretId], VersionId: "v1", VersionStages: ["AWSCURRENT"], CreatedDate: 1.7e9 });
  }
  if (req.method === "POST" && /Action=/.test(body.toString())) {
    const form = Object.fromEntries(new URLSearchParams(body.toString()));
    if (form.Action === "AssumeRoleWithWebIdentity") {
      if (form.WebIdentityToken !== "web-identity-token") return send(400, { "content-type": "text/xml" }, `<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>bad token</Message></Error></ErrorResponse>`);
      return send(200, { "content-type": "text/xml" }, stsXml("AssumeRoleWithWebIdentity", "ASIAWEBID"));
    }
    if (form.Action === "AssumeRole") {
      const err = await verify(req, body);
      if (err) return send(403, { "content-type": "text/xml" }, `<ErrorResponse><Error><Type>Sender</Type><Code>${err[0]}</Code><Message>${err[1]}</Message></Error></ErrorResponse>`);
      return send(200, { "content-type": "text/xml" }, stsXml("AssumeRole", "ASIAROLE"));
    }
    if (form.Action === "GetCallerIdentity") return send(200, { "content-type": "text/xml" }, `<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/test</Arn><UserId>U</UserId><Account>123456789012</Account></GetCallerIdentityResult></GetCallerIdentityResponse>`);
  }
  // S3: check the signature, then forward to s3rver.
  const err = await verify(req, body);
  if (err) return s3error(err[0] === "ExpiredToken" ? 400 : 403, err[0], err[1]);
  if (state.fail5xx > 0) { state.fail5xx--; return s3error(503, "SlowDown", "Please reduce your request rate."); }
  // s3rver has no AbortMultipartUpload: keep the aborted ids here.
  const q0 = splitUrl(req.url).query;
  state.aborted ??= new Set();
  if (req.method === "DELETE" && "uploadId" in q0) { state.aborted.add(q0.uploadId); return send(204, {}, ""); }
  if ("uploadId" in q0 && state.aborted.has(q0.uploadId)) return s3error(404, "NoSuchUpload", "The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.");
  const headers = { ...req.headers };
  delete headers.authorization;
  // The signature was checked here; s3rver would check a presigned one against its own keys.
  let fwdPath = req.url;
  if ("X-Amz-Signature" in q0) {
    const [p0, qs] = req.url.split("?");
    const kept = qs.split("&").filter((kv) => !kv.startsWith("X-Amz-"));
    fwdPath = p0 + (kept.length ? "?" + kept.join("&") : "");
  }
  const fwd = http.request({ host: "127.0.0.1", port: s3port, method: req.method, path: fwdPath, headers }, (up) => {
    const out = [];
    up.on("data", (d) => out.push(d));
    up.on("end", () => {
      const data = Buffer.concat(out);
      const h = { ...up.headers };
      // s3rver keeps no checksums: add the one S3 returns in checksum mode.
      if (req.method === "GET" && req.headers["x-amz-checksum-mode"] === "ENABLED" && up.statusCode === 200) {
        const key = `${req.url.split("?")[0]}`;
        h["x-amz-checksum-sha256"] = state.composite?.[key] ?? crypto.createHash("sha256").update(data).digest("base64");
      }
      res.writeHead(up.statusCode, h);
      res.end(data);
    });
  });
  fwd.on("error", (e) => s3error(500, "InternalError", e.message));
  // Record the composite checksum S3 keeps for a multipart object: SHA-256 of the parts' digests, "-N".
  const { query } = splitUrl(req.url);
  if (req.method === "PUT" && "partNumber" in query) {
    state.parts ??= {};
    (state.parts[query.uploadId] ??= [])[Number(query.partNumber) - 1] = crypto.createHash("sha256").update(body).digest();
  }
  if (req.method === "POST" && "uploadId" in query && state.parts?.[query.uploadId]) {
    const digests = state.parts[query.uploadId];
    state.composite ??= {};
    state.composite[req.url.split("?")[0]] = crypto.createHash("sha256").update(Buffer.concat(digests)).digest("base64") + `-${digests.length}`;
  }
  fwd.end(body);
});

server.listen(0, "127.0.0.1", () => {
  const line = JSON.stringify({ port: server.address().port }) + "\n";
  if (process.argv[2]) fs.writeFileSync(process.argv[2], line);
  process.stdout.write(line);
});
process.stdin.resume();
process.stdin.on("end", async () => {
  server.close();
  await s3.close();
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
});
