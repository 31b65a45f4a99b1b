// Slack's own clients against the fake Slack, to keep its shapes honest:
// SocketModeClient opens a connection through apps.connections.open, takes
// the hello and an events_api envelope and acknowledges it; WebClient pages
// conversations.replies by its cursor.
//
//   node slack_clients_check.mjs <peers dir> <api base URL> <result file>
//
// Writes {"event": {...}, "pages": n, "messages": [...]} to the result file,
// or {"error": text}; exits 0 either way once it has written.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(`${process.argv[2]}/package.json`);
const { SocketModeClient, LogLevel } = require('@slack/socket-mode');
const { WebClient } = require('@slack/web-api');

const slackApiUrl = process.argv[3].endsWith('/') ? process.argv[3] : `${process.argv[3]}/`;
const write = (o) => fs.writeFileSync(process.argv[4], JSON.stringify(o));
const timer = setTimeout(() => { write({ error: 'timed out' }); process.exit(0); }, 60000);

async function main() {
  const socket = new SocketModeClient({
    appToken: 'xapp-CROSS-CHECK',
    logLevel: LogLevel.ERROR,
    autoReconnectEnabled: false,
    clientOptions: { slackApiUrl, retryConfig: { retries: 0 } },
  });
  const got = new Promise((resolve) => {
    socket.on('message', async ({ ack, event, envelope_id }) => {
      await ack();
      resolve({ envelope_id, type: event.type, text: event.text, channel: event.channel });
    });
  });
  await socket.start();
  const event = await got;

  const web = new WebClient('xoxb-CROSS-CHECK', { slackApiUrl, retryConfig: { retries: 0 } });
  const messages = [];
  let pages = 0;
  for await (const page of web.paginate('conversations.replies', { channel: 'C1', ts: '1.0', limit: 2 })) {
    pages++;
    for (const m of page.messages || []) messages.push(m.text);
  }
  await socket.disconnect();
  write({ event, pages, messages });
}

main().then(() => { clearTimeout(timer); process.exit(0); },
  (e) => { write({ error: String(e && e.stack || e) }); process.exit(0); });
