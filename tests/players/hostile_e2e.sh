#!/usr/bin/env bash
# hostile_e2e.sh FLVPACK WORKDIR
#
# `flvpack serve` attacked on loopback while an honest viewer checks every
# tag (hostile_clients.py does the attacking and the measuring): clients
# that close after their 408, slowloris, bytes that are no HTTP, slow
# readers of the static pages, more connections than the server has file
# descriptors, connections past --max-connections, requests with bodies.
# Each server is stopped with Ctrl-C and must exit 0 (under the sanitizers
# too: FLVPACK_SANITIZED=1).
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
hostile=(python3 "$players/hostile_clients.py")

started=()  # every process started here, stopped by PID at the end
trap 'for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null; done' EXIT

# The bundled samples as one FLV file, served in a loop.
"$flvpack" mux --video "$players/../../samples/sample.h264" \
  --audio "$players/../../samples/sample.aac" -o src.flv 2>/dev/null ||
  { fail "cannot mux the samples"; finish "hostile-client tests"; }

# attack CASE [SERVE OPTIONS...]: a server of its own on a free port (under
# `prlimit` when FLVPACK_NOFILE is set), the attack, then Ctrl-C.
attack() {
  local case=$1 log=$1.log
  shift
  local port
  port=$(free_port)
  local wrap=()
  [ -n "${FLVPACK_NOFILE:-}" ] && wrap=(prlimit "--nofile=$FLVPACK_NOFILE:$FLVPACK_NOFILE")
  "${wrap[@]}" "$flvpack" serve --listen "127.0.0.1:$port" --loop "$@" s=src.flv 2> "$log" &
  local server=$!
  started+=("$server")
  local i
  for ((i = 0; i < 100; i++)); do grep -q "serving on" "$log" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q "serving on" "$log"; then
    fail "$case: the server did not start: $(cat "$log")"
    return
  fi
  echo "$case:"
  timeout 120 "${hostile[@]}" "$case" "$server" "$port" s || fail "$case (see above)"
  kill -INT "$server" 2>/dev/null
  for ((i = 0; i < 100; i++)); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server" 2>/dev/null; then
    kill -KILL "$server"
    fail "$case: the server did not stop on Ctrl-C"
  fi
  wait "$server"
  local rc=$?
  [ $rc = 0 ] || fail "$case: exit status $rc after Ctrl-C: $(tail -5 "$log")"
  if grep -q "Sanitizer\|runtime error" "$log"; then
    fail "$case: $(grep -m1 -A12 'Sanitizer\|runtime error' "$log")"
  fi
}

attack close-after-408
attack slow-readers --stall-timeout 3
FLVPACK_NOFILE=200 attack fd-limit
grep -q "cannot accept connections" fd-limit.log ||
  fail "fd-limit: the pause at the descriptor limit was not logged"
attack cap --max-connections 20
attack bodies
finish "hostile-client tests"
