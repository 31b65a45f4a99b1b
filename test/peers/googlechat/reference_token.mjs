// The reference token exchange: google-auth-library's JWT client with a
// service-account key file asks Google's token endpoint for a Chat bot token,
// the way Google's own clients do. Run with HTTPS_PROXY naming the CONNECT
// proxy and NODE_EXTRA_CA_CERTS the test CA, so that the request reaches the
// fake; prints {"ok": true} or {"ok": false, "error"}.
//
//   node googlechat/reference_token.mjs <key-file>
import fs from 'node:fs';
import { JWT } from 'google-auth-library';

const key = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const client = new JWT({
  email: key.client_email,
  key: key.private_key,
  scopes: ['https://www.googleapis.com/auth/chat.bot'],
});
try {
  await client.authorize();
  console.log(JSON.stringify({ ok: true }));
} catch (e) {
  console.log(JSON.stringify({ ok: false, error: String(e.message || e) }));
}
