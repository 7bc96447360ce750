#!/usr/bin/env bash
# Resident memory of the engine while it reads bodies it will refuse, on loopback:
# N concurrent POSTs of SIZE bytes each to an unknown route (and, as a second figure, to
# a token route without a token). Such bodies are read and dropped as they arrive, so the
# peak resident memory (VmHWM) should hardly move. Target: growth < 64 MiB for 24 x 60 MB
# to an unknown route. The server is build/httpbench (the service's HTTP side with its
# full chain and route table, no data stores). Every client has a time limit.
# Usage: bench/body_memory.sh [clients] [bytes per body]   (HTTPBENCH=path: another server build)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
clients=${1:-24}; size=${2:-60000000}
server=${HTTPBENCH:-$repo/build/httpbench}
[ -x "$server" ] || { echo "build first: cmake --build build --target httpbench (needs $server)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

work=$(mktemp -d)
spid=""
cleanup() {
  [ -n "$spid" ] && kill "$spid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A sparse file: the clients stream it from disk and hold no copy of the body.
truncate -s "$size" "$work/body"
mkdir -p "$work/images"
hwm() { awk '/VmHWM/ {print $2}' "/proc/$spid/status"; }

# A fresh server for each figure, so one peak does not hide the next.
start() {
  port=$((20000 + RANDOM % 20000))
  (cd "$work" && exec "$server" -port "$port" -images "$work/images" >"$work/server.out" 2>&1) &
  spid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/nope" && break
    sleep 0.1
  done
}
stop() {
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  spid=""
}

# path -> prints the status codes seen and the growth of the peak in KiB
run() {
  local path=$1 before after i codes pids=()
  start
  before=$(hwm)
  for i in $(seq 1 "$clients"); do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 300 -X POST -H 'Expect:' \
      -H 'Content-Type: application/json' -T "$work/body" "http://127.0.0.1:$port$path" >"$work/code.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  after=$(hwm)
  codes=$(cat "$work"/code.* | sort | uniq -c | awk '{printf "%s x %s ", $1, $2}')
  rm -f "$work"/code.*
  printf "  %-18s answers: %s peak before %.1f MiB, after %.1f MiB, growth %.1f MiB\n" \
    "$path" "$codes" "$(echo "$before / 1024" | bc -l)" "$(echo "$after / 1024" | bc -l)" \
    "$(echo "($after - $before) / 1024" | bc -l)"
  echo $((after - before)) >"$work/growth"
  stop
}

echo "nproc: $(nproc)  clients: $clients  body: $size bytes each"
run /no/such/route
growth=$(cat "$work/growth")
run /category/create
awk -v g="$growth" 'BEGIN { printf "unknown route: growth %.1f MiB (target < 64) %s\n", g / 1024, (g < 64 * 1024 ? "ok" : "MISS") }'
