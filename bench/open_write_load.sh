#!/usr/bin/env bash
# The open write limit's cost under load: POST /report/create from one address with the
# limit off (0) and on but never reached (10^9 a minute, so every request is decided and
# passes), on loopback against build/httpbench (the service's HTTP side, full middleware
# chain, no database). The body does not parse, so the handler answers at once without a
# database and the HTTP side's own cost is what is compared. For each setting: req/s and
# server CPU us per request (user+sys from /proc/PID/stat), the median over alternating
# rounds, since the machine is shared.
# Usage: bench/open_write_load.sh [seconds] [connections] [wrk threads] [rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}; conns=${2:-16}; threads=${3:-2}; rounds=${4:-3}
server="$repo/build/httpbench"
[ -x "$server" ] || { echo "build first: cmake --build build (needs $server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
work=$(mktemp -d)
spid=""
cleanup() { [ -n "$spid" ] && kill "$spid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/images"
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{'
wrk.headers["Content-Type"] = "application/json"
LUA
tick=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A rps cpu
for round in $(seq 1 "$rounds"); do
  for limit in 0 1000000000; do
    port=$((20000 + RANDOM % 20000))
    (cd "$work" && exec "$server" -port "$port" -images "$work/images" -openwrites "$limit" >"$work/out" 2>&1) &
    spid=$!
    for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
    c0=$(ticks "$spid")
    out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" -s "$work/post.lua" "http://127.0.0.1:$port/report/create")
    c1=$(ticks "$spid")
    n=$(echo "$out" | awk '/requests in/ {print $1}')
    if echo "$out" | grep -q Non-2xx; then echo "round $round limit $limit: refused answers:" >&2; echo "$out" >&2; exit 1; fi
    rps[$limit]+="$(echo "$out" | awk '/Requests\/sec/ {print $2}') "
    cpu[$limit]+="$(awk -v a="$c0" -v b="$c1" -v t="$tick" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / t / n * 1e6}') "
    kill "$spid"; wait "$spid" 2>/dev/null || true; spid=""
  done
done
echo "cores: $(nproc); $conns connections, $threads wrk threads, ${secs}s x $rounds rounds"
for limit in 0 1000000000; do
  name=$([ "$limit" = 0 ] && echo "limit off" || echo "limit on ")
  echo "$name  req/s $(echo "${rps[$limit]}" | median)  CPU us/request $(echo "${cpu[$limit]}" | median)  (rounds: ${cpu[$limit]})"
done
