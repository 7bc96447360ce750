#!/usr/bin/env bash
# What one HTTP answer costs at a given pace, beside nginx. Each of N kept-alive connections
# sends a GET of an unknown path, waits for the answer, then pauses P ms before its next
# request (wrk's delay hook), so the server sleeps between requests as it does while a
# database answers its routes. For the engine and nginx (bench/engine_and_nginx.sh), in
# alternating rounds: req/s, mean and p50 latency, and CPU us per request from the
# threads' schedstat nanoseconds.
# bench/article_load.sh allows a database endpoint a share of the database calls' own cost
# for its HTTP side; this is what the bare HTTP side costs at that endpoint's pace.
# Usage: bench/http_floor.sh [seconds] [paces] [rounds]
#   seconds  per run, default 10
#   paces    "connections:pause_ms ...", default "16:3 64:10 16:1000": the article detail's
#            pace at 16 and 64 connections and the list's at 16, on FerretDB here
#   rounds   default 3
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}; paces=${2:-16:3 64:10 16:1000}; rounds=${3:-3}
# shellcheck source=bench/engine_and_nginx.sh
. "$repo/bench/engine_and_nginx.sh"
echo 'function delay() return tonumber(os.getenv("PAUSE_MS")) end' > "$work/pace.lua"
nprocs="$npid $nworkers"

# Run time of every thread of the given processes, in nanoseconds.
ns() { local p; for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{s += $1} END {printf "%.0f", s}'; }
declare -A rps lat p50 cpu
measure() {  # key connections pause_ms url pids...
  local key=$1 c=$2 pause=$3 url=$4 out a b n
  shift 4
  a=$(ns "$@")
  out=$(PAUSE_MS=$pause wrk -t "$c" -c "$c" -d "${secs}s" --latency -s "$work/pace.lua" "$url")
  b=$(ns "$@")
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  rps[$key]="${rps[$key]:-} $(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  lat[$key]="${lat[$key]:-} $(to_us "$(echo "$out" | awk '$1 == "Latency" {print $2}')")"
  p50[$key]="${p50[$key]:-} $(to_us "$(echo "$out" | awk '$1 == "50%" {print $2}')")"
  cpu[$key]="${cpu[$key]:-} $(awk -v a="$a" -v b="$b" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / 1000 / n}')"
  printf "  %-22s %9s req/s  latency %8s us  cpu %7s us/req\n" "$key" "${rps[$key]##* }" "${lat[$key]##* }" "${cpu[$key]##* }"
}

echo "cores: $cores  paces (connections:pause ms): $paces  ${secs}s per run  rounds: $rounds"
echo "load before: $(uptime | sed 's/.*load average: //')"
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  for pace in $paces; do
    c=${pace%%:*}; pause=${pace##*:}
    measure "wren $pace" "$c" "$pause" "http://127.0.0.1:$wport/no/such/path" "$wpid"
    # shellcheck disable=SC2086
    measure "nginx $pace" "$c" "$pause" "http://127.0.0.1:$nport/no/such/path" $nprocs
  done
done
m() { local v; v=$(eval "echo \"\${$1[\$2]}\""); echo "$v" | median; }
echo
echo "medians over $rounds rounds ($cores cores; load after: $(uptime | sed 's/.*load average: //'))"
printf "  %-22s %10s %12s %10s %12s\n" case "req/s" "latency us" "p50 us" "cpu us/req"
for pace in $paces; do
  for s in wren nginx; do
    k="$s $pace"
    printf "  %-22s %10.1f %12.1f %10.1f %12.1f\n" "$k" "$(m rps "$k")" "$(m lat "$k")" "$(m p50 "$k")" "$(m cpu "$k")"
  done
done
