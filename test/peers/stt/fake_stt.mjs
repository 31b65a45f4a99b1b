// A fake speech-to-text service: POST {base}/audio/transcriptions with a
// multipart body, parsed by busboy. Every request is recorded (path, headers,
// parts in order with name, file name, content type and bytes) and answered
// from a script.
//
//   node stt/fake_stt.mjs <port-file>
//
// Control (plain GET): /__script/<mode> sets the answer of the following
// requests: ok (JSON {"text": "  hello world  "}), blank, missing, notjson,
// 401 (a body echoing the bearer token), 500, huge (a 2xx body over 1 MiB),
// hang (never answers), text:<percent-encoded transcript>.
// /__requests returns the recorded requests as JSON (bytes as base64).
// The process ends when its standard input closes.
import http from 'node:http';
import fs from 'node:fs';
import busboy from 'busboy';

const portFile = process.argv[2];
let mode = 'ok';
const requests = [];

function answer(res, req) {
  const auth = req.headers['authorization'] || '';
  if (mode === 'hang') return;
  if (mode.startsWith('text:')) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ text: decodeURIComponent(mode.slice(5)) }));
    return;
  }
  switch (mode) {
    case 'ok':
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ text: '  hello world  ', x_groq: { id: 'r1' } }));
      return;
    case 'blank':
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ text: ' \n\t ' }));
      return;
    case 'missing':
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ language: 'en' }));
      return;
    case 'notjson':
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end('this is not json');
      return;
    case '401':
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `Invalid API Key: ${auth.slice(7)}` } }) + ' '.repeat(3000) + 'é'.repeat(100));
      return;
    case '500':
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end('upstream exploded');
      return;
    case 'huge':
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ text: 'x'.repeat(1100000) }));
      return;
  }
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url.startsWith('/__script/')) {
    mode = decodeURIComponent(req.url.slice('/__script/'.length));
    res.end('ok');
    return;
  }
  if (req.method === 'GET' && req.url === '/__requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(requests));
    return;
  }
  const record = { method: req.method, path: req.url, headers: req.headers, parts: [] };
  requests.push(record);
  if (!(req.headers['content-type'] || '').startsWith('multipart/form-data')) {
    req.resume();
    req.on('end', () => answer(res, req));
    return;
  }
  const bb = busboy({ headers: req.headers, defParamCharset: 'utf8' });
  bb.on('file', (name, stream, info) => {
    // The part keeps its place in the body, not the place its end is read at.
    const part = { name, filename: info.filename, content_type: info.mimeType, bytes: '' };
    record.parts.push(part);
    const chunks = [];
    stream.on('data', (d) => chunks.push(d));
    stream.on('end', () => { part.bytes = Buffer.concat(chunks).toString('base64'); });
  });
  bb.on('field', (name, value, info) => {
    record.parts.push({ name, filename: null, content_type: info.mimeType,
                        bytes: Buffer.from(value).toString('base64') });
  });
  bb.on('close', () => answer(res, req));
  bb.on('error', (e) => { record.error = String(e); res.writeHead(400); res.end(); });
  req.pipe(bb);
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile, JSON.stringify({ port: server.address().port }));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
