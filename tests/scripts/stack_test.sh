#!/usr/bin/env bash
# scripts/stack uses only servers it started: a port that another process holds stops it
# with an error naming the port and WREN_STACK_PORT_BASE; a pid file naming some other
# process is neither reused nor killed. On loopback, with ports of its own:
# WREN_SCRIPT_TEST_PORT_BASE (default: the stack's base + 600).
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
base=${WREN_SCRIPT_TEST_PORT_BASE:-$(( ${WREN_STACK_PORT_BASE:-15000} + 600 ))}
work=$(mktemp -d)
holder=""; bystander=""
cleanup() {
  WREN_STACK_DIR=$work/stack WREN_STACK_PORT_BASE=$base "$repo/scripts/stack" down >/dev/null 2>&1
  for p in $holder $bystander; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
passed=0; failed=0
check() {  # claim command...
  local claim=$1; shift
  if "$@" >/dev/null 2>&1; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $claim" >&2; fi
}
stack() { WREN_STACK_DIR=$work/stack WREN_STACK_PORT_BASE=$base timeout 60 "$repo/scripts/stack" "$@"; }
taken() ( exec 3<>"/dev/tcp/127.0.0.1/$1" ) 2>/dev/null
for off in 17 222 379; do
  taken $((base + off)) && { echo "stack test: port $((base + off)) is in use; set WREN_SCRIPT_TEST_PORT_BASE" >&2; exit 1; }
done

# A port of each server held by a process the stack did not start (a Redis server: it is
# installed wherever the stack runs, and speaks a protocol only one of the three checks accepts).
for row in "nats 222" "ferretdb 17" "redis 379"; do
  set -- $row; name=$1; port=$((base + $2))
  redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 1 50); do taken "$port" && break; sleep 0.1; done
  err=$(stack up 2>&1 >/dev/null); status=$?
  check "$name port held: up fails" [ "$status" -ne 0 ]
  check "$name port held: the error names port $port and WREN_STACK_PORT_BASE: $err" \
    bash -c '[[ $1 == *"port $2 ($3) is taken by a process this stack did not start"* && $1 == *WREN_STACK_PORT_BASE* ]]' \
    _ "$err" "$port" "$name"
  check "$name port held: the holder still runs" kill -0 "$holder"
  check "$name port held: nothing was started" bash -c '! ls "$1"/*.pid' _ "$work/stack"
  stack down >/dev/null 2>&1
  kill "$holder"; wait "$holder" 2>/dev/null; holder=""
done

# A pid file that names another live process: not taken for the server, and left alone by down.
mkdir -p "$work/stack"
sleep 300 &
bystander=$!
echo "$bystander" >"$work/stack/nats.pid"
out=$(stack up 2>&1); status=$?
check "stale pid file: up starts its own servers: $out" [ "$status" -eq 0 ]
check "stale pid file: nats is ours now" bash -c '[ "$(cat "$1")" != "$2" ]' _ "$work/stack/nats.pid" "$bystander"
first=$(cat "$work/stack"/*.pid | tr '\n' ' ')
stack up >/dev/null 2>&1
check "a second up reuses its own servers" bash -c '[ "$(cat "$1"/*.pid | tr "\n" " ")" = "$2" ]' _ "$work/stack" "$first"
stack down >/dev/null 2>&1
check "down stops what it started" bash -c '! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null' _ $((base + 222))
echo "$bystander" >"$work/stack/nats.pid"
stack down >/dev/null 2>&1
check "down leaves a process it did not start" kill -0 "$bystander"

# Nothing started in a folder: down says so, stops nothing, and makes no folder.
out=$(WREN_STACK_DIR=$work/none WREN_STACK_PORT_BASE=$base "$repo/scripts/stack" down 2>&1); status=$?
check "down without a stack succeeds" [ "$status" -eq 0 ]
check "down without a stack says so: $out" bash -c '[[ $1 == "stack: no stack in $2 (no pid files): nothing to stop" ]]' \
  _ "$out" "$work/none"
check "down without a stack makes no folder" bash -c '[ ! -e "$1" ]' _ "$work/none"

echo "stack: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
