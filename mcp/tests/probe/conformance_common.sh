# Sourced by the conformance scripts: `suite` is the MCP conformance suite
# under "$peers"; without node or the suite the script exits 77 (skipped),
# except under CI=true, where their absence fails. `verdict OUT RC PASSED`
# exits 0 only when the suite exited 0, OUT matches the pattern PASSED, and
# no check failed (a run with no check at all fails too).
suite="$peers/node_modules/@modelcontextprotocol/conformance/dist/index.js"
if ! command -v node >/dev/null 2>&1 || [ ! -f "$suite" ]; then
  echo "node or the conformance suite is missing" >&2
  [ "$CI" = "true" ] && exit 1
  exit 77
fi
verdict() {
  echo "$1"
  if [ "$2" -ne 0 ] || ! echo "$1" | grep -q "$3" || echo "$1" | grep -q "Passed: 0/\| [1-9][0-9]* failed"; then
    exit 1
  fi
  exit 0
}
