#!/usr/bin/env bash
# The cost of the balancer's hop: category detail and list through HAProxy with 1, 2 and 3
# copies on the same FerretDB (scripts/cluster), and straight to one copy for reference.
# For each run: requests per second and p99 latency (wrk), and CPU microseconds per request
# of wren (all copies together, user+sys from /proc/PID/stat) and of HAProxy.
# Usage: bench/cluster_load.sh [seconds] [connections]   (defaults 5 and 32)
# Env: WREN_CLUSTER_PORT_BASE (default 18000), WRK_THREADS (default 4).
# Needs scripts/build; starts a cluster of its own in a temporary folder and stops it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
conns=${2:-32}
threads=${WRK_THREADS:-4}
work=$(mktemp -d)
export WREN_CLUSTER_DIR=$work/cluster WREN_CLUSTER_PORT_BASE=${WREN_CLUSTER_PORT_BASE:-18000} WREN_COPIES=3
cluster() { "$repo/scripts/cluster" "$@"; }
trap 'cluster down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cluster up
eval "$(cluster env)"
IFS=, read -r -a copy_urls <<<"$WREN_CLUSTER_COPY_URLS"

# An editor's token signed with the cluster's key, as the issuing service would.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
body=$(printf '{"id":"bench","state":1,"exp":%d}' $(( $(date +%s) + 3600 )) | b64url)
sig=$(printf '%s.%s' "$head" "$body" | openssl dgst -sha256 -mac HMAC -macopt "key:$(cat "$WREN_CLUSTER_JWT_KEY_FILE")" -binary | b64url)
token="$head.$body.$sig"
id=""
for i in $(seq 1 50); do
  out=$(curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"name\":\"bench $i\",\"sort\":$i}" "$WREN_CLUSTER_URL/category/create")
  id=$(echo "$out" | jq -r .result)
done
[[ $id =~ ^[0-9a-f]{24}$ ]] || { echo "bench: seeding failed: $out" >&2; exit 1; }

tick=$(getconf CLK_TCK)
# utime + stime of the given pids, in clock ticks.
ticks() { local p s=0; for p in "$@"; do s=$((s + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $s; }
copy_pids() { local n; for n in $(seq 1 "$1"); do cat "$WREN_CLUSTER_DIR/wren$n.pid"; done; }
lb_pid=$(cat "$WREN_CLUSTER_DIR/haproxy.pid")
up_count() { cluster status | sed -n 's/^haproxy running .*, \([0-9]*\) copies up$/\1/p'; }

# shellcheck disable=SC2046  # copy_pids gives one pid a word
run() {  # label copies url
  local label=$1 k=$2 url=$3 w0 l0 w1 l1 out rps p99 reqs
  w0=$(ticks $(copy_pids "$k")); l0=$(ticks "$lb_pid")
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$url")
  w1=$(ticks $(copy_pids "$k")); l1=$(ticks "$lb_pid")
  rps=$(echo "$out" | awk '/^Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  awk -v l="$label" -v r="$rps" -v p="$p99" -v n="$reqs" -v w=$((w1 - w0)) -v h=$((l1 - l0)) -v t="$tick" \
    'BEGIN { printf "%-26s %10.0f req/s  p99 %8s  wren %6.1f us/req  haproxy %6.1f us/req\n", l, r, p, w / t * 1e6 / n, h / t * 1e6 / n }'
}

echo "cores $(nproc), $secs s per run, $conns connections, $threads wrk threads"
for path in "/category/detail/$id" "/category/list"; do
  name=${path#/category/}; name=${name%%/*}
  run "$name direct, 1 copy" 1 "${copy_urls[0]}$path"
done
for k in 3 2 1; do
  # Only k copies run: the others are stopped and the balancer has counted them down.
  for n in $(seq $((k + 1)) 3); do cluster copy stop "$n"; done
  for _ in $(seq 1 100); do [ "$(up_count)" = "$k" ] && break; sleep 0.1; done
  for path in "/category/detail/$id" "/category/list"; do
    name=${path#/category/}; name=${name%%/*}
    run "$name via balancer, $k" "$k" "$WREN_CLUSTER_URL$path"
  done
done
