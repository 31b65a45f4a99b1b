// Answers cron questions with croner, the reference for the expression tests.
// argv[2]: the test peers directory holding node_modules; argv[3]: a JSON file
// [{"expr": "...", "zone": "...", "from": [epoch seconds, ...]}, ...].
// Prints one JSON line per case: {"error": text} or {"next": [epoch seconds | null, ...]}.
import fs from 'node:fs';
import { pathToFileURL } from 'node:url';

const { Cron } = await import(pathToFileURL(`${process.argv[2]}/node_modules/croner/dist/croner.js`).href);
const cases = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const out = [];
for (const c of cases) {
  let job;
  try {
    // Day of month OR day of week; "a/step" accepted as a range to the maximum.
    job = new Cron(c.expr, { timezone: c.zone, domAndDow: false, sloppyRanges: true, paused: true });
  } catch (e) {
    out.push(JSON.stringify({ error: String(e && e.message || e) }));
    continue;
  }
  const next = c.from.map((s) => {
    const d = job.nextRun(new Date(s * 1000));
    return d ? Math.round(d.getTime() / 1000) : null;
  });
  job.stop();
  out.push(JSON.stringify({ next }));
}
process.stdout.write(out.join('\n') + '\n');
