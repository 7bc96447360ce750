#!/usr/bin/env bash
# The HTTP engine under load beside nginx, on loopback, in one run:
#   (a) GET of a 4 KiB file under /asset/images   vs nginx serving the same file
#   (b) GET of an unknown path (404)               vs nginx answering a fixed 404
# Both servers get as many workers as cores and log every request to a file. The engine
# side is build/httpbench: the service's HTTP side with its full middleware chain.
# Targets: (a) >= 0.8 x nginx req/s; (b) >= 0.9 x nginx req/s and p99 <= 2 x nginx's;
# idle resident memory under 20 MiB.
# The machine is shared, so each pair is measured in alternation over several rounds and
# the medians are compared.
# Usage: bench/http_load.sh [seconds] [connections] [wrk threads] [rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}; conns=${2:-64}; threads=${3:-4}; rounds=${4:-3}
cores=$(nproc)
server="$repo/build/httpbench"
nginx=${NGINX:-/usr/sbin/nginx}
[ -x "$server" ] || { echo "build first: cmake --build build (needs $server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
wpid=""; npid=""
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null || true
  [ -n "$npid" ] && kill "$npid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/images" "$work/tmp"
chmod 755 "$work"  # nginx workers may run as another user
head -c 4096 /dev/urandom > "$work/images/file4k.jpg"
chmod -R a+rX "$work/images"
wport=$((20000 + RANDOM % 20000)); nport=$((wport + 1))

(cd "$work" && exec "$server" -port "$wport" -images "$work/images" >"$work/wren.out" 2>&1) &
wpid=$!

cat > "$work/nginx.conf" <<NGINX
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { image/jpeg jpg; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location /asset/images/ { alias $work/images/; }
    location / { default_type text/plain; return 404 "404 page not found"; }
  }
}
NGINX
"$nginx" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>"$work/nginx-start.log" &
npid=$!

for port in "$wport" "$nport"; do
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/asset/images/file4k.jpg" && break
    sleep 0.1
  done
done
sleep 1
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$wpid/status")

# "123.45us" / "1.20ms" / "2.00s" -> microseconds
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /us$/) n *= 1; else if (v ~ /s$/) n *= 1e6; printf "%.1f", n }'; }

declare -A rps p99 cpu
tick=$(getconf CLK_TCK)
# CPU time (user + system, in ticks) of the server's processes: steadier than req/s on a
# shared machine.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
nworkers=$(pgrep -P "$npid" | tr '\n' ' ')
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
measure() {  # key url pids...
  local key=$1 url=$2 out r p n non2xx c0 c1 c
  shift 2
  c0=$(ticks "$@")
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "$url")
  c1=$(ticks "$@")
  r=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  p=$(to_us "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  c=$(awk -v a="$c0" -v b="$c1" -v t="$tick" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / t / n * 1e6}')
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  rps[$key]="${rps[$key]:-} $r"; p99[$key]="${p99[$key]:-} $p"; cpu[$key]="${cpu[$key]:-} $c"
  printf "  %-10s %10.1f req/s  p99 %9.1f us  cpu %6.2f us/req  non-2xx %s\n" "$key" "$r" "$p" "$c" "${non2xx:-0}"
}

echo "nproc: $cores  connections: $conns  wrk threads: $threads  duration: ${secs}s  rounds: $rounds"
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  measure wren-file "http://127.0.0.1:$wport/asset/images/file4k.jpg" "$wpid"
  # shellcheck disable=SC2086
  measure nginx-file "http://127.0.0.1:$nport/asset/images/file4k.jpg" $nworkers
  measure wren-404 "http://127.0.0.1:$wport/no/such/path" "$wpid"
  # shellcheck disable=SC2086
  measure nginx-404 "http://127.0.0.1:$nport/no/such/path" $nworkers
done

m() { echo "$1" | median; }
awk -v wf="$(m "${rps[wren-file]}")" -v nf="$(m "${rps[nginx-file]}")" -v w4="$(m "${rps[wren-404]}")" \
    -v n4="$(m "${rps[nginx-404]}")" -v wp="$(m "${p99[wren-404]}")" -v np="$(m "${p99[nginx-404]}")" \
    -v wfp="$(m "${p99[wren-file]}")" -v nfp="$(m "${p99[nginx-file]}")" -v rss="$rss_kib" \
    -v wfc="$(m "${cpu[wren-file]}")" -v nfc="$(m "${cpu[nginx-file]}")" \
    -v w4c="$(m "${cpu[wren-404]}")" -v n4c="$(m "${cpu[nginx-404]}")" 'BEGIN {
  a = wf / nf; b = w4 / n4; l = wp / np
  printf "medians: file wren %.0f / nginx %.0f req/s, 404 wren %.0f / nginx %.0f req/s\n", wf, nf, w4, n4
  printf "server cpu per request (medians): file wren %.2f / nginx %.2f us, 404 wren %.2f / nginx %.2f us\n", wfc, nfc, w4c, n4c
  printf "(a) file: %.2f x nginx req/s (target >= 0.80) %s; p99 %.2f x nginx\n", a, (a >= 0.8 ? "ok" : "MISS"), wfp / nfp
  printf "(b) 404:  %.2f x nginx req/s (target >= 0.90) %s; p99 %.2f x nginx (target <= 2.00) %s\n", b, (b >= 0.9 ? "ok" : "MISS"), l, (l <= 2 ? "ok" : "MISS")
  printf "idle RSS: %.1f MiB (target < 20) %s\n", rss / 1024, (rss < 20 * 1024 ? "ok" : "MISS")
}'
