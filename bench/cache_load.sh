#!/usr/bin/env bash
# The answer cache under load, side by side in one run.
#
# Warm: one wren with the cache on, article list, detail and search answered from the
# cache, against the same wren's not-found answer (no stage past the engine's, no Redis),
# in alternating rounds (the content read first in odd rounds, the not-found path first in
# even ones), at each connection count: req/s, wren's CPU us per request (its threads'
# schedstat nanoseconds), p50 latency, Redis commands per request (from
# wren_cache_redis_round_trips_total) and the share of hits; then the medians and the
# ratio of each read's throughput to the not-found path's (target >= 0.8).
#
# Cold: every read after a write. Two more copies: one with the cache off, and one with the
# cache on whose byte bound holds no answer, so that every read misses while it still takes
# the version, makes its key and tag and offers its answer; redis-cli advances the version
# about every millisecond (as writes elsewhere would) so that its lease keeps being renewed
# against a moving value. CPU us per request of both (target: on <= 1.05 x off), alternating.
#
# Both copies use a redis-server of the benchmark's own (REDIS_PORT, default 21150) and the
# stack's database (a database of their own, 200 articles). Ports 21100-21199 by default.
# Needs scripts/build and a running stack (scripts/stack up).
# Usage: bench/cache_load.sh [seconds] [connections] [rounds]
#   seconds      per run, default 5
#   connections  default "16 64"
#   rounds       default 3
# Env: WRK_THREADS (default 4), COLD_SECS (default: seconds), COLD_ENDPOINTS ("detail list"),
#      WARM (default 1; 0 measures the cold reads only).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
conns_list=$(echo "${2:-16 64}" | tr ',' ' ')
rounds=${3:-3}
threads=${WRK_THREADS:-4}
cold_secs=${COLD_SECS:-$secs}
eval "$("$repo/scripts/stack" env)"
db=bench_cache
loop="$repo/build/bench_article_mongo_loop"
[ -x "$loop" ] && [ -x "$repo/build/wren" ] || { echo "build first: scripts/build" >&2; exit 1; }
command -v redis-server >/dev/null && command -v redis-cli >/dev/null || { echo "redis-server and redis-cli are needed" >&2; exit 1; }
rport=${REDIS_PORT:-21150}
on_port=${ON_PORT:-21101}
off_port=${OFF_PORT:-21102}
cold_port=${COLD_PORT:-21103}
work=$(mktemp -d)
pids=()
# shellcheck disable=SC2154  # p is the trap's own loop variable
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT

redis-server --bind 127.0.0.1 --port "$rport" --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do redis-cli -p "$rport" ping >/dev/null 2>&1 && break; sleep 0.1; done

id=$("$loop" --mongo "$WREN_STACK_MONGO" --db "$db" --mode seed --count 200 2>/dev/null | tail -1)

start() {  # name port cache-yaml
  mkdir -p "$work/$1"
  cat >"$work/$1/app.yaml" <<YAML
port: $2
jwt: {realm: bench, key: bench-key}
log: {fileName: $work/$1/wren.log, level: 0, serviceName: wren}
configer: {mongo: wren.mongo, redis: wren.redis}
nats: {url: $WREN_STACK_NATS, maxReconnect: -1, reconnDelaySecond: 1}
$3
YAML
  (cd "$work/$1" && MONGO="$WREN_STACK_MONGO/$db?" REDIS="127.0.0.1:$rport#0" exec "$repo/build/wren" -conf "$work/$1/app.yaml" >"$work/$1/out.log" 2>&1) &
  pids+=($!)
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$2/article/list" && break; sleep 0.1; done
}
start on "$on_port" "cache: {enabled: true}"
start off "$off_port" ""
start cold "$cold_port" "cache: {enabled: true, maxBytes: 1}"
on_pid=$(pgrep -f "$work/on/app.yaml" | head -1)
off_pid=$(pgrep -f "$work/off/app.yaml" | head -1)
cold_pid=$(pgrep -f "$work/cold/app.yaml" | head -1)

ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
metric() { curl -s "http://127.0.0.1:$1/metrics" | awk -v n="$2" '$1 == n {printf "%.0f", $2}'; }
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /us$/) n *= 1; else if (v ~ /s$/) n *= 1e6; printf "%.1f", n }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A path=(
  [list]="/article/list?size=10"
  [detail]="/article/detail/$id"
  [search]="/article/search?query=%7B%22key%22%3A%22wren%22%7D"
  [404]="/no/such/path"
)
declare -A fig
run() {  # key port pid conns seconds endpoint
  local key=$1 port=$2 pid=$3 c=$4 s=$5 e=$6 a b out n rt0 rt1 h0 h1
  rt0=$(metric "$port" wren_cache_redis_round_trips_total); h0=$(metric "$port" wren_cache_hits_total)
  a=$(ns "$pid")
  out=$(wrk -t "$threads" -c "$c" -d "${s}s" --timeout 30s --latency "http://127.0.0.1:$port${path[$e]}")
  b=$(ns "$pid")
  rt1=$(metric "$port" wren_cache_redis_round_trips_total); h1=$(metric "$port" wren_cache_hits_total)
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  [ "${n:-0}" -gt 0 ] || { printf "  %-18s no request completed\n" "$key"; return 0; }
  local rps p50 cpu rtpr hits
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(to_us "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  cpu=$(awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / 1000 / n}')
  rtpr=$(awk -v a="${rt0:-0}" -v b="${rt1:-0}" -v n="$n" 'BEGIN {printf "%.3f", (b - a) / n}')
  hits=$(awk -v a="${h0:-0}" -v b="${h1:-0}" -v n="$n" 'BEGIN {printf "%.3f", (b - a) / n}')
  for f in rps:$rps cpu:$cpu p50:$p50 rt:$rtpr hits:$hits; do fig["$key ${f%%:*}"]+=" ${f#*:}"; done
  printf "  %-18s %10s req/s  cpu %7s us/req  p50 %8s us  redis %6s cmd/req  hits %6s/req\n" "$key" "$rps" "$cpu" "$p50" "$rtpr" "$hits"
}

echo "cores: $(nproc)  connections: $conns_list  rounds: $rounds  ${secs}s per run (cold ${cold_secs}s)  wrk threads: $threads"
echo "load before: $(uptime | sed 's/.*load average: //')"
for e in list detail search; do curl -s -o /dev/null "http://127.0.0.1:$on_port${path[$e]}"; done
[ "${WARM:-1}" = 0 ] && conns_list=""
for c in $conns_list; do
  for r in $(seq 1 "$rounds"); do
    echo "warm, connections $c, round $r"
    for e in list detail search; do
      if ((r % 2)); then
        run "$c $e" "$on_port" "$on_pid" "$c" "$secs" "$e"; run "$c 404/$e" "$on_port" "$on_pid" "$c" "$secs" 404
      else
        run "$c 404/$e" "$on_port" "$on_pid" "$c" "$secs" 404; run "$c $e" "$on_port" "$on_pid" "$c" "$secs" "$e"
      fi
    done
  done
done

# Cold: every read of the copy that keeps nothing misses.
read -r -a cold_endpoints <<< "${COLD_ENDPOINTS:-detail list}"
redis-cli -p "$rport" -r -1 -i 0.001 INCR wren:content:version >/dev/null 2>&1 &
incr=$!
pids+=("$incr")
for r in $(seq 1 "$rounds"); do
  echo "cold, connections 16, round $r"
  for e in "${cold_endpoints[@]}"; do
    if ((r % 2)); then
      run "cold on $e" "$cold_port" "$cold_pid" 16 "$cold_secs" "$e"; run "cold off $e" "$off_port" "$off_pid" 16 "$cold_secs" "$e"
    else
      run "cold off $e" "$off_port" "$off_pid" 16 "$cold_secs" "$e"; run "cold on $e" "$cold_port" "$cold_pid" 16 "$cold_secs" "$e"
    fi
  done
done
kill "$incr" 2>/dev/null || true

m() { local v=${fig["$1"]:-}; [ -z "${v// /}" ] && { echo 0; return; }; echo "$v" | median; }
echo
echo "medians over $rounds rounds ($(nproc) cores; load after: $(uptime | sed 's/.*load average: //'))"
printf "  %-14s %10s %10s %6s | %9s %9s | %8s | %8s %6s\n" case "req/s" "404 req/s" ratio "cpu us" "404 cpu" "p50 us" "redis/req" hits
for c in $conns_list; do
  for e in list detail search; do
    printf "  %-14s %10.1f %10.1f %6.2f | %9.2f %9.2f | %8.1f | %8.3f %6.3f\n" "$c $e" \
      "$(m "$c $e rps")" "$(m "$c 404/$e rps")" \
      "$(awk -v a="$(m "$c $e rps")" -v b="$(m "$c 404/$e rps")" 'BEGIN {print (b > 0) ? a / b : 0}')" \
      "$(m "$c $e cpu")" "$(m "$c 404/$e cpu")" "$(m "$c $e p50")" "$(m "$c $e rt")" "$(m "$c $e hits")"
  done
done
echo "  cold (16 connections): CPU us per request, cache on (every read a miss) over cache off (target <= 1.05)"
for e in "${cold_endpoints[@]}"; do
  printf "  %-14s on %9.2f  off %9.2f  ratio %5.3f  (on: %.1f req/s, off: %.1f req/s, hits %.3f/req)\n" "$e" \
    "$(m "cold on $e cpu")" "$(m "cold off $e cpu")" \
    "$(awk -v a="$(m "cold on $e cpu")" -v b="$(m "cold off $e cpu")" 'BEGIN {print (b > 0) ? a / b : 0}')" \
    "$(m "cold on $e rps")" "$(m "cold off $e rps")" "$(m "cold on $e hits")"
done
