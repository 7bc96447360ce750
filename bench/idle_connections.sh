#!/usr/bin/env bash
# What idle kept-alive connections cost in memory, beside nginx, on loopback. In each round,
# for the engine and then nginx (bench/engine_and_nginx.sh): N connections each send one GET
# of an unknown path and then sit idle in keep-alive (bench/idle_client.py); resident memory
# is read before they open, while they are held (after HOLD seconds), just after they close
# and a minute after (AFTER seconds). nginx's figure is summed over its master and workers.
# Targets: < 2 KiB per idle connection at 10,000, and resident memory a minute after they
# close within 5 MiB of the engine's start.
# Usage: bench/idle_connections.sh [connections] [rounds] [hold seconds] [after seconds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
conns=${1:-10000}; rounds=${2:-2}; hold=${3:-3}; after=${4:-60}
# Both servers and the client each hold a descriptor per connection: raise the soft limit,
# within the hard one.
need=$((conns + 4096)); hard=$(ulimit -Hn)
[ "$hard" != unlimited ] && [ "$need" -gt "$hard" ] && need=$hard
ulimit -Sn "$need"
[ $((conns + 64)) -le "$need" ] || { echo "descriptor limit $need is too low for $conns connections" >&2; exit 1; }
export NGINX_CONNECTIONS=$need
# shellcheck source=bench/engine_and_nginx.sh
. "$repo/bench/engine_and_nginx.sh"

rss() { local p t=0; for p in "$@"; do t=$((t + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
declare -A per back start
hold_round() {  # key port pids...
  local key=$1 port=$2 b d a m got
  shift 2
  b=$(rss "$@"); [ -z "${start[$key]:-}" ] && start[$key]=$b
  coproc client { python3 "$repo/bench/idle_client.py" "$port" "$conns" /no/such/path; }
  read -r got <&"${client[0]}"
  [[ $got == ready* ]] || { echo "  $key: $got" >&2; read -r got <&"${client[0]}"; }
  sleep "$hold"
  d=$(rss "$@")
  echo close >&"${client[1]}"
  read -r _ <&"${client[0]}"
  # shellcheck disable=SC2154  # set by coproc
  wait "$client_PID" 2>/dev/null || true
  sleep 2
  a=$(rss "$@")
  sleep "$after"
  m=$(rss "$@")
  per[$key]="${per[$key]:-} $(awk -v b="$b" -v d="$d" -v n="${got#ready }" 'BEGIN {printf "%.2f", (d - b) / n}')"
  back[$key]="${back[$key]:-} $(awk -v s="${start[$key]}" -v m="$m" 'BEGIN {printf "%.1f", (m - s) / 1024}')"
  printf "  %-6s %s: RSS before %7.1f MiB  held %7.1f MiB (%5.2f KiB/conn)  closed %7.1f MiB  +%ss %7.1f MiB\n" \
    "$key" "${got}" "$(awk -v v="$b" 'BEGIN {print v / 1024}')" "$(awk -v v="$d" 'BEGIN {print v / 1024}')" \
    "${per[$key]##* }" "$(awk -v v="$a" 'BEGIN {print v / 1024}')" "$after" "$(awk -v v="$m" 'BEGIN {print v / 1024}')"
}

echo "cores: $cores  connections: $conns  rounds: $rounds  held ${hold}s, measured again ${after}s after closing"
echo "descriptor soft limit: $(ulimit -Sn); load before: $(uptime | sed 's/.*load average: //')"
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  hold_round wren "$wport" "$wpid"
  # shellcheck disable=SC2086
  hold_round nginx "$nport" $npid $nworkers
done
echo
echo "medians over $rounds rounds ($cores cores; load after: $(uptime | sed 's/.*load average: //'))"
for k in wren nginx; do
  printf "  %-6s %6.2f KiB per idle connection; RSS %ss after closing: %+.1f MiB from the start\n" \
    "$k" "$(echo "${per[$k]}" | median)" "$after" "$(echo "${back[$k]}" | median)"
done
awk -v w="$(echo "${per[wren]}" | median)" -v n="$(echo "${per[nginx]}" | median)" \
    -v r="$(echo "${back[wren]}" | tr ' ' '\n' | sort -g | tail -1)" 'BEGIN {
  printf "per connection: %.2f KiB (target < 2) %s, %.1f x nginx\n", w, (w < 2 ? "ok" : "MISS"), (n > 0 ? w / n : 0)
  printf "returned: worst %+.1f MiB from the start a while after closing (target within 5) %s\n", r, (r <= 5 ? "ok" : "MISS")
}'
