#!/usr/bin/env bash
# The memory of large list answers: N reports of 64 KiB (the default 760, as an anonymous
# client can store them) read by 8 clients at once with /report/list?size=5000, through a
# copy that streams such answers (http.listStreamBytes at its default) and one that holds
# them (the threshold above any answer), each started afresh for every round, alternating.
# For each: the rise of wren's peak resident memory (VmHWM) over the round, its median over
# the rounds, and the ratio; the bytes of both answers are compared once.
# Needs scripts/build and a running stack (scripts/stack up).
# Usage: bench/list_memory.sh [reports] [rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
reports=${1:-760}; rounds=${2:-3}
eval "$("$repo/scripts/stack" env)"
reset="$repo/build/bench_idempotency_reset"
[ -x "$repo/build/wren" ] && [ -x "$reset" ] || { echo "build first: scripts/build" >&2; exit 1; }
db=bench_list_memory
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; "$reset" "$WREN_STACK_MONGO" "$db" || true; rm -rf "$work"' EXIT
. "$repo/bench/start_wren.sh"

settings() {
  echo "access: {openWritesPerMinute: 0}"
  echo "http: {maxOpenBodyBytes: 1048576${1:+, listStreamBytes: $1}}"
}
hwm() { awk '/^VmHWM:/ {print $2}' /proc/"$1"/status; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
stop_wren() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; }

"$reset" "$WREN_STACK_MONGO" "$db"
start_wren "$db" /report/list < <(settings)
filler=$(head -c 49152 /dev/zero | base64 -w0 | head -c 65536)
printf '{"projectName":"p","reason":"%s"}' "$filler" > "$work/report.json"
seq 1 "$reports" | xargs -P 8 -I{} curl -s -o /dev/null -H 'Content-Type: application/json' \
  --data-binary @"$work/report.json" "http://127.0.0.1:$port/report/create"
stop_wren

declare -A rise
for round in $(seq 1 "$rounds"); do
  order="streams holds"; [ $((round % 2)) = 0 ] && order="holds streams"
  for mode in $order; do
    if [ "$mode" = streams ]; then start_wren "$db" /report/list < <(settings); else start_wren "$db" /report/list < <(settings 1073741824); fi
    wpid=$(pgrep -f "$work/app.yaml" | head -1)
    before=$(hwm "$wpid")
    clients=()
    for c in 1 2 3 4 5 6 7 8; do
      curl -s -o "$work/$mode.$c" "http://127.0.0.1:$port/report/list?size=5000" &
      clients+=($!)
    done
    wait "${clients[@]}"
    after=$(hwm "$wpid")
    rise[$mode]+="$(( (after - before) / 1024 )) "
    stop_wren
  done
done
cmp -s "$work/streams.1" "$work/holds.1" && same=identical || same=DIFFERENT
echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg); $reports reports of 64 KiB, answer $(( $(stat -c %s "$work/holds.1") / 1048576 )) MiB ($same), 8 clients at once, $rounds rounds"
s=$(echo "${rise[streams]}" | median); h=$(echo "${rise[holds]}" | median)
echo "streamed  peak rise MiB $s  (rounds: ${rise[streams]})"
echo "held      peak rise MiB $h  (rounds: ${rise[holds]})"
awk -v s="$s" -v h="$h" 'BEGIN {printf "streamed / held: %.2f\n", (h > 0 ? s / h : 0)}'
