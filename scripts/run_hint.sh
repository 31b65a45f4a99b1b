#!/usr/bin/env bash
# Started by `make run` beside the broker (process PID) it runs on the bundled
# example: once the broker answers "/health" on ADDRESS, prints the terminal
# client's command. Ends with the broker, or after two minutes without an answer.
#
#   bash scripts/run_hint.sh ADDRESS PID
set -u
address="$1"
pid="$2"
host="${address%:*}"
port="${address##*:}"
host="${host#[}"
host="${host%]}"

healthy() {
  exec 3<>"/dev/tcp/$host/$port" || return 1
  printf 'GET /health HTTP/1.0\r\nHost: %s\r\n\r\n' "$address" >&3
  local reply
  reply="$(timeout 2 cat <&3)"
  exec 3<&-
  [[ $reply == *$'\r\n\r\nok' ]]
}

client='node examples/acp_prompt.mjs'
[[ $address == 127.0.0.1:8080 ]] || client+=" --url ws://$address/acp"
for ((i = 0; i < 1200; i++)); do
  kill -0 "$pid" 2>/dev/null || exit 0
  if healthy 2>/dev/null; then
    echo "velmar: from another terminal: $client \"What is in this folder?\""
    exit 0
  fi
  sleep 0.1
done
