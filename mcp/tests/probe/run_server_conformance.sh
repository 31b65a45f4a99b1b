#!/bin/sh
# run_server_conformance.sh PEERS_DIR VELMAR SCENARIO: one server scenario of
# the MCP conformance suite against the facade of `velmar run` in
# facade-only mode, on a port the system picks. Exit 77 (skipped) without
# node or the peers, except under CI=true, where their absence fails.
peers="$1"; velmar="$2"; scenario="$3"
. "$(dirname "$0")/conformance_common.sh"
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$home"' EXIT
printf '[agent]\ncommand = "sh"\n[mcp]\nlisten = "127.0.0.1:0"\n' > "$home/config.toml"
HOME="$home" NO_COLOR=1 "$velmar" run --config "$home/config.toml" > "$home/log" 2>&1 &
pid=$!
addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n 's/.*VLM MCP facade listening.* addr=\([0-9.:]*\).*/\1/p' "$home/log")
  [ -n "$addr" ] && break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "the facade did not start:" >&2
  cat "$home/log" >&2
  exit 1
fi
out=$(node "$suite" server --url "http://$addr/mcp" --scenario "$scenario" 2>&1)
rc=$?
verdict "$out" $rc "Passed: [1-9]"
