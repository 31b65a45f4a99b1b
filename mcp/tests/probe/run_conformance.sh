#!/bin/sh
# run_conformance.sh PEERS_DIR PROBE SCENARIO: one client scenario of the MCP
# conformance suite against the probe. Exit 77 (skipped) without node or the
# peers, except under CI=true, where their absence fails.
peers="$1"; probe="$2"; scenario="$3"
suite="$peers/node_modules/@modelcontextprotocol/conformance/dist/index.js"
if ! command -v node >/dev/null 2>&1 || [ ! -f "$suite" ]; then
  echo "node or the conformance suite is missing" >&2
  [ "$CI" = "true" ] && exit 1
  exit 77
fi
out=$(node "$suite" client --command "$probe" --scenario "$scenario" 2>&1)
rc=$?
echo "$out"
# The suite's exit code says whether every check passed; a run with no
# check at all, or one check failed, is a failure too.
if [ $rc -ne 0 ] || ! echo "$out" | grep -q "OVERALL: PASSED" || echo "$out" | grep -q "Passed: 0/\| [1-9][0-9]* failed"; then
  exit 1
fi
exit 0
