// mailparser's reading of stored drafts, to check the MIME messages
// independently. argv: peers dir, a JSON file holding an array of "raw"
// values (unpadded URL-safe base64). Prints one JSON line: per message,
// {"headers": [header names in order], "subject", "text", "to", "cc", "bcc",
// "inReplyTo", "references"}.
import { createRequire } from 'node:module';
import fs from 'node:fs';

const [peers, file] = process.argv.slice(2);
const require = createRequire(`${peers}/package.json`);
const { simpleParser } = require('mailparser');
const raws = JSON.parse(fs.readFileSync(file, 'utf8'));
const out = [];
for (const raw of raws) {
  const mail = await simpleParser(Buffer.from(raw, 'base64url'));
  out.push({
    headers: mail.headerLines.map((h) => h.key),
    subject: mail.subject ?? null,
    text: mail.text ?? null,
    to: mail.to?.text ?? null,
    cc: mail.cc?.text ?? null,
    bcc: mail.bcc?.text ?? null,
    inReplyTo: mail.inReplyTo ?? null,
    references: mail.references ?? null,
  });
}
process.stdout.write(JSON.stringify(out) + '\n');
