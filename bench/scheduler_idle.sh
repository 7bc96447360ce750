#!/usr/bin/env bash
# What the scheduler costs the database while nothing is due, side by side in one run.
#
# Three copies of wren on one database of their own, holding DRAFTS drafts scheduled a day
# ahead (so the due query and the counts have documents to look at, and nothing comes due),
# idle for SECONDS; in alternating rounds the copies run with workflow.scheduler on (the
# defaults otherwise) and off. Measured each round: the database server's CPU time
# (FerretDB, the stack's, which serves nothing else meanwhile: utime + stime from /proc) and
# the three copies' CPU time, per minute; then the medians of each side and their difference.
#
# Needs scripts/build and a running stack (scripts/stack up) that this run has to itself.
# Usage: bench/scheduler_idle.sh [seconds] [rounds]
#   seconds  idle time measured per round, default 60
#   rounds   rounds of each side, default 3
# Env: DRAFTS (default 50), BASE_PORT (default 21160: the copies take it and the next two),
#      SCHED_YAML (more members of the workflow settings, such as "pollMillis: 5000").
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
rounds=${2:-3}
drafts=${DRAFTS:-50}
base=${BASE_PORT:-21160}
eval "$("$repo/scripts/stack" env)"
ferret_pid=$(cat "$WREN_STACK_DIR/ferretdb.pid")
if [ ! -x "$repo/build/wren" ] || [ ! -x "$repo/build/wren-token" ]; then
  echo "build first: scripts/build" >&2
  exit 1
fi
work=$(mktemp -d)
pids=()
# shellcheck disable=SC2154  # p is the trap's own loop variable
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"' EXIT
db=bench_sched_$$
hz=$(getconf CLK_TCK)

ticks() {  # pid...: utime + stime of the processes, in clock ticks
  local sum=0 p
  for p in "$@"; do
    read -r -a f <"/proc/$p/stat"
    sum=$((sum + f[13] + f[14]))
  done
  echo "$sum"
}

start() {  # n scheduler-flag: copy n
  local n=$1 port=$((base + $1))
  mkdir -p "$work/c$n"
  cat >"$work/c$n/app.yaml" <<YAML
port: $port
jwt: {realm: bench, key: bench-key}
log: {fileName: $work/c$n/wren.log, level: 0, serviceName: wren}
configer: {mongo: wren.mongo, redis: wren.redis}
nats: {url: $WREN_STACK_NATS, maxReconnect: -1, reconnDelaySecond: 1}
search: {enabled: false}
workflow: {scheduler: $2${SCHED_YAML:+, $SCHED_YAML}}
YAML
  (cd "$work/c$n" && MONGO="$WREN_STACK_MONGO/$db?" exec "$repo/build/wren" -conf "$work/c$n/app.yaml" >"$work/c$n/out.log" 2>&1) &
  pids+=($!)
  copy_pids+=($!)
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.1; done
}

stop_copies() {
  local p
  for p in "${copy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${copy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

# The drafts, through one copy, once.
copy_pids=()
start 1 false
token=$("$repo/build/wren-token" -conf "$work/c1/app.yaml" --id bench)
at=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
for i in $(seq 1 "$drafts"); do
  id=$(curl -s -H "Authorization: Bearer $token" -d "{\"title\":\"draft $i\",\"content\":\"$(printf 'x%.0s' $(seq 1 200))\"}" \
    "http://127.0.0.1:$((base + 1))/article/draft/save" | sed -n 's/.*"result":"\([0-9a-f]*\)".*/\1/p')
  curl -s -o /dev/null -H "Authorization: Bearer $token" -d "{\"_id\":\"$id\",\"publishAt\":\"$at\"}" \
    "http://127.0.0.1:$((base + 1))/article/schedule"
done
stop_copies

results=()
for r in $(seq 1 "$rounds"); do
  for side in on off; do
    [ $((r % 2)) -eq 0 ] && side=$([ "$side" = on ] && echo off || echo on)
    copy_pids=()
    flag=$([ "$side" = on ] && echo true || echo false)
    for n in 1 2 3; do start "$n" "$flag"; done
    sleep 5  # past the start-up's own reads and the first lease
    f0=$(ticks "$ferret_pid")
    w0=$(ticks "${copy_pids[@]}")
    sleep "$secs"
    f1=$(ticks "$ferret_pid")
    w1=$(ticks "${copy_pids[@]}")
    stop_copies
    fms=$(((f1 - f0) * 1000 * 60 / hz / secs))
    wms=$(((w1 - w0) * 1000 * 60 / hz / secs))
    echo "round $r $side: database ${fms} ms CPU/min, copies ${wms} ms CPU/min"
    results+=("$side $fms $wms")
  done
done

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for side in on off; do
  fm=$(printf '%s\n' "${results[@]}" | awk -v s="$side" '$1 == s {print $2}' | median)
  wm=$(printf '%s\n' "${results[@]}" | awk -v s="$side" '$1 == s {print $3}' | median)
  echo "median $side: database $fm ms CPU/min, copies $wm ms CPU/min"
done
echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
