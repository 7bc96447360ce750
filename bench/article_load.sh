#!/usr/bin/env bash
# Article endpoints under load, beside the same database commands issued straight through
# libmongoc. Compares wren's CPU time per request with the loop's CPU time per operation,
# and the throughputs. Needs scripts/build and a running stack with its configuration
# service (scripts/stack up). Usage: bench/article_load.sh [seconds] [connections]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}; conns=${2:-16}
eval "$("$repo/scripts/stack" env)"
db=bench_articles
loop="$repo/build/bench_article_mongo_loop"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

id=$("$loop" --mongo "$WREN_STACK_MONGO" --db "$db" --mode seed --count 2000 2>/dev/null | tail -1)
port=$((20000 + RANDOM % 20000))
cat > "$work/app.yaml" <<YAML
port: $port
jwt: {realm: bench, key: bench-key}
log: {fileName: $work/wren.log, level: 0, serviceName: wren}
configer: {mongo: wren.mongo, redis: wren.redis}
nats: {url: $WREN_STACK_NATS, maxReconnect: -1, reconnDelaySecond: 1}
YAML
(cd "$work" && MONGO="$WREN_STACK_MONGO/$db?" exec "$repo/build/wren" -conf "$work/app.yaml" >"$work/out.log" 2>&1) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/article/list" && break; sleep 0.1; done
# wren's own process is the child of the subshell's exec.
wpid=$(pgrep -f "$work/app.yaml" | head -1)

cpu() { awk '{print $14 + $15}' "/proc/$wpid/stat"; }
tick=$(getconf CLK_TCK)
# What wren spends while idle (bus pings, driver heartbeats), per second, to subtract.
i0=$(cpu); sleep "$secs"; i1=$(cpu)
idle=$(awk -v a="$i0" -v b="$i1" -v s="$secs" 'BEGIN {print (b - a) / s}')

run() {  # name url loop-mode
  local name=$1 url=$2 mode=$3 c0 c1 out reqs rps
  c0=$(cpu)
  out=$(wrk -t "$conns" -c "$conns" -d "${secs}s" --timeout 60s --latency "$url")
  sleep 1  # let requests still in flight finish before the second reading
  c1=$(cpu)
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  local wcpu; wcpu=$(awk -v a="$c0" -v b="$c1" -v t="$tick" -v n="$reqs" -v i="$idle" -v s="$secs" \
    'BEGIN {printf "%.1f", ((b - a) - i * (s + 1)) / t / n * 1e6}')
  local l; l=$("$loop" --mongo "$WREN_STACK_MONGO" --db "$db" --mode "$mode" --id "$id" --threads "$conns" --seconds "$secs" 2>/dev/null)
  local lrps lcpu
  lrps=$(echo "$l" | sed -n 's/.*ops_per_s=\([0-9.]*\).*/\1/p')
  lcpu=$(echo "$l" | sed -n 's/.*cpu_us_per_op=\([0-9.]*\).*/\1/p')
  awk -v n="$name" -v r="$rps" -v c="$wcpu" -v lr="$lrps" -v lc="$lcpu" 'BEGIN {
    printf "%-8s wren %8.1f req/s %8.1f us cpu/req | loop %8.1f op/s %8.1f us cpu/op | cpu ratio %.2f, throughput ratio %.2f\n",
      n, r, c, lr, lc, c / lc, r / lr }'
}

echo "cores: $(nproc), connections/threads: $conns, $secs s each"
run list "http://127.0.0.1:$port/article/list?size=10" list
run search "http://127.0.0.1:$port/article/search?query=%7B%22key%22%3A%22wren%22%7D" search
run detail "http://127.0.0.1:$port/article/detail/$id" detail
