#!/usr/bin/env bash
# The cost of a retried-write key on a create: POST /category/create through build/wren
# against the stack's database, without the Idempotency-Key header and with a fresh key
# on every request (the key is taken with an insert, the answer kept with an update: two
# more database round trips). For each: req/s and wren's CPU us per request (its threads'
# run time from /proc/PID/task/*/schedstat), the median over alternating rounds, since
# the machine is shared. On FerretDB the database's time dominates both figures; the CPU
# per request is wren's own.
# The database is emptied before each run and at the end.
# Needs scripts/build and a running stack with its configuration service (scripts/stack up).
# Usage: bench/idempotency_load.sh [seconds] [connections] [wrk threads] [rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}; conns=${2:-16}; threads=${3:-2}; rounds=${4:-3}
eval "$("$repo/scripts/stack" env)"
reset="$repo/build/bench_idempotency_reset"
[ -x "$repo/build/wren" ] && [ -x "$reset" ] || { echo "build first: scripts/build" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
db=bench_idem
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; "$reset" "$WREN_STACK_MONGO" "$db" || true; rm -rf "$work"' EXIT

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"id":"bench","state":1,"exp":%d}' $(( $(date +%s) + 36000 )) | b64url)
sig=$(printf '%s.%s' "$head" "$claims" | openssl dgst -sha256 -hmac bench-key -binary | b64url)
token="$head.$claims.$sig"

for mode in plain keyed; do
  cat > "$work/$mode.lua" <<LUA
local n, id = 0, 0
local counter = 0
function setup(thread) counter = counter + 1; thread:set("id", counter) end
function init(args) id = wrk.thread:get("id") or 0 end
local headers = {["Content-Type"] = "application/json", ["Authorization"] = "Bearer $token"}
function request()
  n = n + 1
  if "$mode" == "keyed" then headers["Idempotency-Key"] = "b-$$-" .. id .. "-" .. n .. "-" .. math.random(1e9) end
  return wrk.format("POST", "/category/create", headers, '{"name":"bench"}')
end
LUA
done

. "$repo/bench/start_wren.sh"
start_wren "$db" /category/list </dev/null
wpid=$(pgrep -f "$work/app.yaml" | head -1)
cpu_ns() { cat /proc/"$wpid"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%.0f", ns}'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A rps cpu
for round in $(seq 1 "$rounds"); do
  order="plain keyed"; [ $((round % 2)) = 0 ] && order="keyed plain"
  for mode in $order; do
    # Each run starts from empty collections: the test database's scans grow with them.
    "$reset" "$WREN_STACK_MONGO" "$db"
    c0=$(cpu_ns)
    out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" -s "$work/$mode.lua" "http://127.0.0.1:$port")
    c1=$(cpu_ns)
    n=$(echo "$out" | awk '/requests in/ {print $1}')
    if echo "$out" | grep -q Non-2xx; then echo "round $round $mode: refused answers:" >&2; echo "$out" >&2; exit 1; fi
    rps[$mode]+="$(echo "$out" | awk '/Requests\/sec/ {print $2}') "
    cpu[$mode]+="$(awk -v a="$c0" -v b="$c1" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / 1e3 / n}') "
  done
done
curl -s -o /dev/null "http://127.0.0.1:$port/category/list" || true
echo "cores: $(nproc); $conns connections, $threads wrk threads, ${secs}s x $rounds rounds"
for mode in plain keyed; do
  name=$([ "$mode" = plain ] && echo "no key " || echo "new key")
  echo "$name  req/s $(echo "${rps[$mode]}" | median)  CPU us/request $(echo "${cpu[$mode]}" | median)  (rounds: ${cpu[$mode]})"
done
