// A Gmail API and Google token endpoint stand-in on loopback (plain HTTP:
// the CONNECT proxy of test/peers terminates TLS for gmail.googleapis.com
// and oauth2.googleapis.com and hands each stream here). Every request is
// recorded; the test reads the record and steers the token endpoint through
// "/__control" on the same port.
//
//   node gmail_fake.mjs      prints {"port": N} once listening
//
// Gmail (every path needs "Authorization: Bearer <the last token issued>",
// else 401):
//   GET  /gmail/v1/users/me/threads            {"threads": [...], "resultSizeEstimate"}
//   GET  /gmail/v1/users/me/threads/{id}       a thread; "gone" 404 JSON
//   GET  /gmail/v1/users/me/messages/{id}      a message with its Message-ID; "gone" 404
//                                              JSON, "html502" a 502 HTML page,
//                                              "notjson" a 200 that is not JSON
//   GET  /gmail/v1/users/me/labels, /drafts    the lists
//   POST /gmail/v1/users/me/drafts             keeps message.raw, answers the draft
// Google:
//   POST /token  both grants; the form's fields must come in the order of the
//                grant (else 400 "field_order"); an authorization code is
//                accepted only when SHA-256 of code_verifier is the challenge
//                the test announced (else 400 "invalid_grant"). The answer
//                follows the mode the test set.
// Control (JSON bodies, answered with JSON):
//   POST /__control  {"challenge", "code", "mode", "expires_in", "refresh_delay_ms"}
//   GET  /__record   {"requests": [...], "refreshes": n, "drafts": [raw, ...]}
import crypto from 'node:crypto';
import http from 'node:http';

const state = {
  challenge: null,
  code: 'auth-code-1',
  // ok, no_refresh, invalid_grant, html500, no_access_token, expires_fraction, expires_string
  mode: 'ok',
  expires_in: 3599,
  refresh_delay_ms: 0,
  issued: 0,
  token: null,
  refreshes: 0,
  requests: [],
  drafts: [],
};

const kExchangeOrder = ['grant_type', 'code', 'redirect_uri', 'client_id', 'code_verifier'];
const kRefreshOrder = ['grant_type', 'refresh_token', 'client_id'];

const json = (res, status, value) => {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
};
const notFound = (res) =>
  json(res, 404, { error: { code: 404, message: 'Requested entity was not found.', status: 'NOT_FOUND' } });

function orderOk(keys, expected) {
  const withSecret = [...expected, 'client_secret'];
  const same = (a) => a.length === keys.length && a.every((k, i) => k === keys[i]);
  return same(expected) || same(withSecret);
}

// The answer of a grant that passed its checks, as the mode says.
function issue(res, withRefresh) {
  state.issued += 1;
  const access = `ya29.fake-${state.issued}`;
  switch (state.mode) {
    case 'invalid_grant':
      return json(res, 400, { error: 'invalid_grant', error_description: 'Bad Request' });
    case 'html500':
      res.writeHead(500, { 'content-type': 'text/html' });
      return res.end('<html><body>Server Error</body></html>');
    case 'no_access_token':
      return json(res, 200, { token_type: 'Bearer', expires_in: 3599 });
    default:
      break;
  }
  state.token = access;
  const answer = { access_token: access, token_type: 'Bearer', scope: 'https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/gmail.compose' };
  if (state.mode === 'expires_fraction') answer.expires_in = 3599.5;
  else if (state.mode === 'expires_string') answer.expires_in = '3600';
  else answer.expires_in = state.expires_in;
  if (withRefresh && state.mode !== 'no_refresh') answer.refresh_token = '1//fake-refresh';
  return json(res, 200, answer);
}

async function token(req, res, body) {
  const form = new URLSearchParams(body);
  const keys = [...form.keys()];
  const grant = form.get('grant_type');
  if (grant === 'authorization_code') {
    if (!orderOk(keys, kExchangeOrder)) return json(res, 400, { error: 'field_order', got: keys });
    const challenge = crypto.createHash('sha256').update(form.get('code_verifier') ?? '').digest('base64url');
    if (challenge !== state.challenge || form.get('code') !== state.code) return json(res, 400, { error: 'invalid_grant' });
    return issue(res, true);
  }
  if (grant === 'refresh_token') {
    if (!orderOk(keys, kRefreshOrder)) return json(res, 400, { error: 'field_order', got: keys });
    if (form.get('refresh_token') !== '1//fake-refresh') return json(res, 400, { error: 'invalid_grant' });
    state.refreshes += 1;
    if (state.refresh_delay_ms) await new Promise((r) => setTimeout(r, state.refresh_delay_ms));
    return issue(res, false);
  }
  return json(res, 400, { error: 'unsupported_grant_type' });
}

const message = (id) => ({
  id,
  threadId: 't1',
  snippet: 'hello there',
  payload: { headers: [{ name: 'Subject', value: 'Hello' }, { name: 'Message-ID', value: `<${id}@mail.example>` }] },
});

function gmail(req, res, url, body) {
  if (req.headers.authorization !== `Bearer ${state.token}`) {
    return json(res, 401, { error: { code: 401, message: 'Request had invalid authentication credentials.' } });
  }
  const path = url.pathname.slice('/gmail/v1/users/me/'.length).split('/');
  const [kind, id] = path;
  if (req.method === 'POST' && kind === 'drafts' && !id) {
    const raw = JSON.parse(body).message?.raw;
    state.drafts.push(raw);
    return json(res, 200, { id: `d${state.drafts.length}`, message: { id: 'm-draft', threadId: JSON.parse(body).message?.threadId ?? 'new', labelIds: ['DRAFT'] } });
  }
  if (req.method !== 'GET') return notFound(res);
  if (kind === 'threads' && !id) return json(res, 200, { threads: [{ id: 't1', snippet: 'hello there', historyId: '9' }], resultSizeEstimate: 1 });
  if (kind === 'threads') return id === 'gone' ? notFound(res) : json(res, 200, { id, messages: [message('m1')] });
  if (kind === 'messages' && id === 'html502') {
    res.writeHead(502, { 'content-type': 'text/html' });
    return res.end('<html><body>Bad Gateway</body></html>');
  }
  if (kind === 'messages' && id === 'notjson') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    return res.end('this is not json');
  }
  if (kind === 'messages') return id === 'gone' ? notFound(res) : json(res, 200, message(id));
  if (kind === 'labels') return json(res, 200, { labels: [{ id: 'INBOX', name: 'INBOX', type: 'system' }] });
  if (kind === 'drafts') return json(res, 200, { drafts: [{ id: 'd0', message: { id: 'm0', threadId: 't0' } }] });
  return notFound(res);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://fake');
    if (url.pathname === '/__control') {
      Object.assign(state, JSON.parse(body || '{}'));
      return json(res, 200, { ok: true });
    }
    if (url.pathname === '/__record') {
      return json(res, 200, { requests: state.requests, refreshes: state.refreshes, drafts: state.drafts });
    }
    state.requests.push({
      method: req.method,
      host: req.headers.host ?? null,
      path: url.pathname,
      query: url.search,
      headers: req.headers,
      body,
    });
    try {
      if (url.pathname === '/token' && req.method === 'POST') return await token(req, res, body);
      if (url.pathname.startsWith('/gmail/v1/users/me/')) return gmail(req, res, url, body);
      notFound(res);
    } catch (e) {
      json(res, 500, { error: String(e) });
    }
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n'));
process.on('SIGTERM', () => process.exit(0));
