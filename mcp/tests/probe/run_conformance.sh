#!/bin/sh
# run_conformance.sh PEERS_DIR PROBE SCENARIO: one client scenario of the MCP
# conformance suite against the probe. Exit 77 (skipped) without node or the
# peers, except under CI=true, where their absence fails.
peers="$1"; probe="$2"; scenario="$3"
. "$(dirname "$0")/conformance_common.sh"
out=$(node "$suite" client --command "$probe" --scenario "$scenario" 2>&1)
rc=$?
verdict "$out" $rc "OVERALL: PASSED"
