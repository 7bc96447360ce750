#!/usr/bin/env bash
# The reader's search under load, side by side with the title search in one run.
#
# For each corpus size: bench_search_seed writes that many articles of about 400 characters
# of mixed Chinese and English; a wren with an empty index folder starts on them and the
# time until its index is ready (wren_search_ready) is the build time; then the index's size
# on disk and wren's resident memory. Each query is run through GET /search and through
# /article/search (the title pattern, which reads the whole collection) in alternating
# rounds: req/s, p50 and p99 latency and wren's CPU us per request (its threads' schedstat).
# Last, the freshness bound: a second copy (search.rescanSecond 1) beside the first, 50
# writes a second through the first for 10 s, and for each write the time from its answer
# until a search finds it on the same copy and on the other one (p50, p99, max).
# Needs scripts/build and a running stack (scripts/stack up). Ports 21200-21202.
# Usage: bench/search_load.sh [sizes] [seconds] [rounds]    (defaults "20000 100000", 5, 3)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
sizes=$(echo "${1:-20000 100000}" | tr ',' ' ')
secs=${2:-5}
rounds=${3:-3}
eval "$("$repo/scripts/stack" env)"
db=bench_search
seed="$repo/build/bench_search_seed"
for tool in "$seed" "$repo/build/wren" "$repo/build/wren-token"; do
  [ -x "$tool" ] || { echo "build first: scripts/build ($tool)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT

start() {  # name port extra-yaml
  mkdir -p "$work/$1"
  cat >"$work/$1/app.yaml" <<YAML
port: $2
jwt: {realm: bench, key: bench-key-of-the-search-benchmark}
log: {fileName: $work/$1/wren.log, level: 0, serviceName: wren}
configer: {mongo: wren.mongo, redis: wren.redis}
nats: {url: $WREN_STACK_NATS, maxReconnect: -1, reconnDelaySecond: 1}
$3
YAML
  (cd "$work/$1" && MONGO="$WREN_STACK_MONGO/$db?" exec "$repo/build/wren" -conf "$work/$1/app.yaml" >"$work/$1/out.log" 2>&1) &
  pids+=($!)
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$2/healthz" && break; sleep 0.05; done
}
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; pids=(); }
ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
metric() { curl -s "http://127.0.0.1:$1/metrics" | awk -v n="$2" '$1 == n {printf "%.0f", $2}'; }
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /us$/) n *= 1; else if (v ~ /s$/) n *= 1e6; printf "%.0f", n }'; }
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }

run() {  # label port pid path
  local a b out n
  a=$(ns "$3")
  out=$(wrk -t 4 -c 16 -d "${secs}s" --timeout 30s --latency "http://127.0.0.1:$2$4")
  b=$(ns "$3")
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  printf "  %-34s %9s req/s  p50 %7s us  p99 %8s us  cpu %8.1f us/req\n" "$1" \
    "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" \
    "$(to_us "$(echo "$out" | awk '$1 == "50%" {print $2}')")" "$(to_us "$(echo "$out" | awk '$1 == "99%" {print $2}')")" \
    "$(awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / 1000 / (n > 0 ? n : 1)}')"
}

echo "search benchmark: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $sizes; do
  "$seed" --mongo "$WREN_STACK_MONGO" --db "$db" --count "$n" >/dev/null
  t0=$(date +%s.%N)
  start a 21200 ""
  until [ "$(metric 21200 wren_search_ready)" = 1 ]; do sleep 0.05; done
  t1=$(date +%s.%N)
  pid=$(pgrep -f "$work/a/app.yaml" | head -1)
  echo "$n articles: index built in $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') s," \
    "$(du -sm "$work/a/search-index" | cut -f1) MiB on disk, wren RSS $(awk '/VmRSS/ {printf "%.0f MiB", $2 / 1024}' /proc/"$pid"/status)"
  for q in warehouse 仓储 "solar battery" 智能工厂; do
    e=$(enc "$q")
    k=$(enc "{\"key\":\"$q\"}")
    for r in $(seq 1 "$rounds"); do
      if [ $((r % 2)) = 1 ]; then
        run "/search q=$q" 21200 "$pid" "/search?q=$e"
        run "/article/search key=$q" 21200 "$pid" "/article/search?query=$k"
      else
        run "/article/search key=$q" 21200 "$pid" "/article/search?query=$k"
        run "/search q=$q" 21200 "$pid" "/search?q=$e"
      fi
    done
  done
  stop_all
  rm -rf "$work/a"
done

# Freshness on the smallest corpus, with a second copy rescanning every second.
n=$(echo "$sizes" | awk '{print $1}')
"$seed" --mongo "$WREN_STACK_MONGO" --db "$db" --count "$n" >/dev/null
start a 21201 ""
start b 21202 "search: {rescanSecond: 1}"
until [ "$(metric 21201 wren_search_ready)" = 1 ] && [ "$(metric 21202 wren_search_ready)" = 1 ]; do sleep 0.05; done
token=$("$repo/build/wren-token" -conf "$work/a/app.yaml" --id bench --hours 1)
python3 - "$token" <<'PY'
import json, sys, threading, time, urllib.parse, urllib.request
token = sys.argv[1]
def search(port, word):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/search?q={word}&size=1", timeout=10) as r:
        return json.load(r)["result"]["total"] > 0
lat = {21201: [], 21202: []}
def follow(word, acked):
    for port in lat:
        while not search(port, word):
            time.sleep(0.002)
        lat[port].append(time.monotonic() - acked)
threads = []
start = time.monotonic()
for i in range(500):  # 50 a second for 10 s
    word = f"fresh{i:04d}x{int(start)}"
    body = json.dumps({"title": f"written {word}", "content": "<p>freshness</p>"}).encode()
    req = urllib.request.Request("http://127.0.0.1:21201/article/create", body, {"Authorization": "Bearer " + token})
    urllib.request.urlopen(req, timeout=10).read()
    t = threading.Thread(target=follow, args=(word, time.monotonic()))
    t.start(); threads.append(t)
    time.sleep(max(0, start + (i + 1) / 50 - time.monotonic()))
for t in threads: t.join()
for port, name in ((21201, "same copy"), (21202, "other copy, rescan 1 s")):
    v = sorted(lat[port])
    print(f"freshness, {name}: p50 {v[len(v)//2]*1000:.1f} ms  p99 {v[int(len(v)*0.99)]*1000:.1f} ms  max {v[-1]*1000:.1f} ms  ({len(v)} writes)")
PY
