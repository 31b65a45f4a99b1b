#!/bin/sh
# run_server_conformance.sh PEERS_DIR VELMAR SCENARIO [SERVER]: one server
# scenario of the MCP conformance suite against one of the program's MCP
# servers, on a port the system picks: SERVER "facade" (the default, `velmar
# run` in facade-only mode) or "gmail" (`velmar mcp gmail-native serve`).
# Exit 77 (skipped) without node or the peers, except under CI=true, where
# their absence fails.
peers="$1"; velmar="$2"; scenario="$3"; server="${4:-facade}"
. "$(dirname "$0")/conformance_common.sh"
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$home"' EXIT
if [ "$server" = gmail ]; then
  listening="gmail-native adapter listening"
  HOME="$home" NO_COLOR=1 GMAIL_OAUTH_CLIENT_ID=conformance.apps.example \
    "$velmar" mcp gmail-native serve --listen 127.0.0.1:0 > "$home/log" 2>&1 &
else
  listening="VLM MCP facade listening"
  printf '[agent]\ncommand = "sh"\n[mcp]\nlisten = "127.0.0.1:0"\n' > "$home/config.toml"
  HOME="$home" NO_COLOR=1 "$velmar" run --config "$home/config.toml" > "$home/log" 2>&1 &
fi
pid=$!
addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n "s/.*$listening.* addr=\([0-9.:]*\).*/\1/p" "$home/log")
  [ -n "$addr" ] && break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "the $server server did not start:" >&2
  cat "$home/log" >&2
  exit 1
fi
out=$(node "$suite" server --url "http://$addr/mcp" --scenario "$scenario" 2>&1)
rc=$?
verdict "$out" $rc "Passed: [1-9]"
