// The scenario runner of the peers here: runs the named scenarios (comma
// separated) at once, prints one JSON object with what each returned (or
// the error it threw) under "results" beside `more()`, and exits 0.
export async function runScenarios(names, scenarios, more = () => ({})) {
  const results = {};
  await Promise.all(names.split(',').filter(Boolean).map(async (name) => {
    try {
      results[name] = await scenarios[name]();
    } catch (e) {
      results[name] = { threw: String(e?.stack ?? e) };
    }
  }));
  console.log(JSON.stringify({ results, ...more() }));
  process.exit(0);
}
