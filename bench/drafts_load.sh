#!/usr/bin/env bash
# The public article list and detail of a site whose editors keep drafts, beside the same
# site without any: two copies of build/wren, each on a database of its own holding the
# same published articles, one of them also DRAFTS drafts (new articles' drafts and working
# copies of published ones). In N alternating rounds (without drafts first in odd rounds,
# with drafts first in even ones) wrk loads each copy's list and detail in turn; reported per
# run: requests/s and wren's CPU microseconds per request (its threads' run time from
# /proc/PID/task/*/schedstat, idle cost subtracted), then the medians and the ratio with
# drafts over without (target: 1.0 within noise).
#
# Needs scripts/build and a running stack with its configuration service (scripts/stack up).
# Usage: bench/drafts_load.sh [seconds] [connections] [rounds]   (defaults 5, 8, 3)
# Env: ARTICLES (published articles, default 200), DRAFTS (default 300).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
conns=${2:-8}
rounds=${3:-3}
articles=${ARTICLES:-200}
drafts=${DRAFTS:-300}
eval "$("$repo/scripts/stack" env)"
loop="$repo/build/bench_article_mongo_loop"
[ -x "$loop" ] && [ -x "$repo/build/wren" ] && [ -x "$repo/build/wren-token" ] || {
  echo "build first: scripts/build" >&2
  exit 1
}
base=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$base"' EXIT

. "$repo/bench/start_wren.sh"
declare -A port_of wpid_of
for side in plain drafts; do
  db="bench_drafts_$side"  # the same databases each run: seeding starts the articles over
  "$loop" --mongo "$WREN_STACK_MONGO" --db "$db" --mode seed --count "$articles" >/dev/null 2>&1
  work="$base/$side"
  mkdir -p "$work"
  start_wren "$db" /article/list </dev/null
  pids+=("$pid")
  # shellcheck disable=SC2154  # port is set by start_wren
  port_of[$side]=$port
  wpid_of[$side]=$(pgrep -f "$work/app.yaml" | head -1)
done
# The same published article is the detail of both sides (seeded alike, so ids differ).
detail_of() { curl -s "http://127.0.0.1:$1/article/list?size=1" | sed -n 's/.*"list":\[{"_id":"\([0-9a-f]\{24\}\)".*/\1/p'; }

token=$("$repo/build/wren-token" -conf "$base/drafts/app.yaml" --id bench --hours 2)
dport=${port_of[drafts]}
published=$(curl -s "http://127.0.0.1:$dport/article/list?size=$drafts" | grep -o '"_id":"[0-9a-f]\{24\}"' | cut -d'"' -f4)
# The drafts of an earlier run go first.
for id in $(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$dport/article/draft/list?size=0" |
  grep -o '"_id":"[0-9a-f]\{24\}","cid"' | cut -d'"' -f4); do
  curl -s -o /dev/null -H "Authorization: Bearer $token" -X POST "http://127.0.0.1:$dport/article/draft/delete/$id"
done
n=0
for id in $published; do  # working copies of published articles
  [ "$n" -ge $((drafts / 2)) ] && break
  curl -s -o /dev/null -H "Authorization: Bearer $token" -d "{\"_id\":\"$id\",\"title\":\"copy $n\",\"content\":\"<p>draft body $n</p>\"}" \
    "http://127.0.0.1:$dport/article/draft/save"
  n=$((n + 1))
done
while [ "$n" -lt "$drafts" ]; do  # new articles' drafts
  curl -s -o /dev/null -H "Authorization: Bearer $token" -d "{\"title\":\"draft $n\",\"content\":\"<p>draft body $n</p>\",\"sort\":$((n % 7))}" \
    "http://127.0.0.1:$dport/article/draft/save"
  n=$((n + 1))
done
have=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$dport/article/draft/list?size=1" | sed -n 's/.*"total":\([0-9]*\).*/\1/p')

tick=$(getconf CLK_TCK)
cpu() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk -v t="$tick" '{ns += $1} END {printf "%.6f", ns / 1e9 * t}'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "cores: $(nproc)  connections: $conns  rounds: $rounds  $secs s per run  published: $articles each  drafts: $have on one side"
echo "load before: $(uptime)"
declare -A idle
i0p=$(cpu "${wpid_of[plain]}"); i0d=$(cpu "${wpid_of[drafts]}")
sleep "$secs"
idle[plain]=$(awk -v a="$i0p" -v b="$(cpu "${wpid_of[plain]}")" -v s="$secs" 'BEGIN {print (b - a) / s}')
idle[drafts]=$(awk -v a="$i0d" -v b="$(cpu "${wpid_of[drafts]}")" -v s="$secs" 'BEGIN {print (b - a) / s}')

declare -A fig
run() {  # side endpoint
  local side=$1 name=$2 p=${port_of[$1]} w=${wpid_of[$1]} url c0 c1 out reqs rps us
  if [ "$name" = list ]; then url="http://127.0.0.1:$p/article/list"; else url="http://127.0.0.1:$p/article/detail/$(detail_of "$p")"; fi
  c0=$(cpu "$w")
  out=$(wrk -t "$conns" -c "$conns" -d "${secs}s" --timeout 60s "$url")
  sleep 1
  c1=$(cpu "$w")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  us=$(awk -v a="$c0" -v b="$c1" -v t="$tick" -v i="${idle[$side]}" -v s="$((secs + 1))" -v n="$reqs" \
    'BEGIN {printf "%.1f", ((b - a) - i * s) / t * 1e6 / n}')
  printf "  %-6s %-6s %9s req/s %8s us CPU/request\n" "$side" "$name" "$rps" "$us"
  fig["$side $name"]+="$us "
}
for r in $(seq 1 "$rounds"); do
  echo "round $r"
  order="plain drafts"
  [ $((r % 2)) -eq 0 ] && order="drafts plain"
  for name in list detail; do
    for side in $order; do run "$side" "$name"; done
  done
done
echo "load after: $(uptime)"
echo "medians (us CPU/request) and drafts/plain:"
for name in list detail; do
  a=$(echo "${fig["plain $name"]}" | median)
  b=$(echo "${fig["drafts $name"]}" | median)
  printf "  %-6s plain %8s  drafts %8s  ratio %s\n" "$name" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", b / a}')"
done
