// Reads a JSON array of URL texts from the file named by its argument and
// prints, for each, what Node's built-in WHATWG `URL` makes of it: the host
// name and the URL a client would contact (no user information, no
// fragment), or null when it refuses the text.
import fs from 'node:fs';

const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = texts.map((text) => {
  try {
    const u = new URL(text);
    return { hostname: u.hostname, request: `${u.protocol}//${u.host}${u.pathname}${u.search}` };
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
