#!/usr/bin/env bash
# The static address rewrite (/syncStatic) over N articles with B-byte bodies, every k-th
# of which holds the old address (k 0: none): records per second, wren's CPU time per
# record, and its peak resident memory against the bytes of the fields it loads.
# Needs scripts/build and a running stack (scripts/stack up).
# On FerretDB every guarded update reads the whole collection (only a bare "_id" filter
# is looked up directly), so records per second there fall with the article count: wren's
# CPU time per record and the memory ratio are the figures about wren itself.
# Usage: bench/static_rewrite.sh [articles 10000] [body bytes 2048] [k 1]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-10000}; bodyBytes=${2:-2048}; every=${3:-1}
eval "$("$repo/scripts/stack" env)"
db=bench_rewrite
origin=http://old.example.com/static
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

projected=$("$repo/build/bench_static_rewrite_seed" --mongo "$WREN_STACK_MONGO" --db "$db" --origin "$origin" \
  --count "$count" --body "$bodyBytes" --every "$every" | tail -1)
. "$repo/bench/start_wren.sh"
start_wren "$db" /printr <<YAML
originStatic: $origin
targetStatic: https://cdn.example.com/s
access: {openMaintenance: true}
YAML
wpid=$pid  # the subshell exec'd wren
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$wpid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$wpid/stat"; }

# A first database round trip, so that the baseline holds the driver's pool.
curl -s -o /dev/null "http://127.0.0.1:$port/article/list?size=1"
before=$(kb VmHWM); c0=$(cpu)
secs=$(curl -s -o "$work/answer.json" -w '%{time_total}' "http://127.0.0.1:$port/syncStatic")
c1=$(cpu); peak=$(kb VmHWM)
answerBytes=$(stat -c %s "$work/answer.json")
if grep -q "https://cdn.example.com/s" "$work/answer.json"; then echo "the answer holds new addresses" >&2; exit 1; fi

echo "cores: $(nproc), articles: $count, body: $bodyBytes bytes, old address in every ${every}th (0: none)"
awk -v n="$count" -v s="$secs" -v p="$projected" -v b="$before" -v h="$peak" -v a="$answerBytes" \
    -v c="$((c1 - c0))" -v t="$(getconf CLK_TCK)" 'BEGIN {
  printf "rewrite: %.2f s, %.0f records/s; wren cpu %.1f us/record\n", s, n / s, c / t / n * 1e6
  printf "projected fields %.1f MiB, answer %.1f MiB\n", p / 1048576, a / 1048576
  printf "peak RSS %.1f MiB = %.2fx projected; before the request %.1f MiB, growth %.2fx projected\n",
    h / 1024, h * 1024 / p, b / 1024, (h - b) * 1024 / p }'
