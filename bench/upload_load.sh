#!/usr/bin/env bash
# Uploads of 50 MiB (52,428,800 bytes, the largest accepted file) over loopback into
# build/httpbench (the service's HTTP side with its full middleware chain and route table,
# here on one I/O thread), side by side in one run with nginx storing a PUT body as a file
# (its WebDAV module: the body goes to a temporary file, renamed into place) and cp:
#   (a) throughput of one upload, target >= 1.0 x nginx and >= 0.6 x cp of the same bytes
#       into the same folder;
#   (b) growth of the server's resident memory during one upload, target < 8 MiB;
#   (c) the same during eight concurrent uploads, target < 32 MiB;
#   (d) the slowest answer to another connection of the same I/O thread (a GET of an unknown
#       path, one request at a time, wrk's maximum) while 48 MiB images are uploaded one
#       after another, target < 5 ms; beside it the same connection's slowest answer with no
#       upload running.
# Growth is the peak resident size during the uploads (VmHWM, reset before each step
# through /proc/PID/clear_refs) less the resident size just before. The machine may be
# shared, so the three writers alternate over several rounds and medians are compared.
# Usage: bench/upload_load.sh [rounds]   (WREN_HTTPBENCH names another server binary)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
cores=$(nproc)
server=${WREN_HTTPBENCH:-$repo/build/httpbench}
nginx=${NGINX:-/usr/sbin/nginx}
size=52428800
image=50331648
[ -x "$server" ] || { echo "build first: cmake --build build (needs $server)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
pid=""; npid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$npid" ] && kill "$npid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/files" "$work/spool" "$work/images" "$work/nginx/files" "$work/nginx/tmp"
chmod 777 "$work" "$work/nginx/files" "$work/nginx/tmp"  # nginx workers may run as another user
head -c "$size" /dev/urandom > "$work/big.bin"
# A real JPEG (the upload checks it), then random bytes to the size asked, which its
# decoder never reads.
vips black "$work/tiny.jpg" 64 48 >/dev/null
{ cat "$work/tiny.jpg"; head -c "$image" /dev/urandom; } | head -c "$image" > "$work/image.jpg"
port=$((20000 + RANDOM % 20000)); nport=$((port + 1))

# httpbench signs tokens with "bench-only-key"; the upload routes need one.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
jwt_head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
jwt_body=$(printf '{"id":"bench","state":1,"exp":%d}' $((now + 3600)) | b64url)
jwt_sig=$(printf '%s.%s' "$jwt_head" "$jwt_body" | openssl dgst -sha256 -hmac bench-only-key -binary | b64url)
token="$jwt_head.$jwt_body.$jwt_sig"

# Parts that wait go to the temporary folder, here $work/spool.
(cd "$work" && TMPDIR="$work/spool" exec "$server" -port "$port" -io 1 -images "$work/images" >"$work/server.out" 2>&1) &
pid=$!
# One worker, as one upload at a time is measured; the body is written as it arrives.
cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  client_max_body_size 100m;
  server {
    listen 127.0.0.1:$nport;
    location /files/ { root $work/nginx; dav_methods PUT; dav_access user:rw all:r; }
  }
}
NGINX
"$nginx" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>"$work/nginx-start.log" &
npid=$!
for p in "$port" "$nport"; do
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$p/no/such/path" && break; sleep 0.1; done
done

upload() {  # name -> seconds
  local out
  out=$(curl -s -w '\n%{time_total}' -H "Authorization: Bearer $token" \
    -F "file=@$work/big.bin;filename=$1" "http://127.0.0.1:$port/upload/file")
  case "$out" in *'"errorNo":200'*) ;; *) echo "upload failed: $out" >&2; exit 1 ;; esac
  echo "$out" | tail -n 1
}
upload_image() {
  local out
  out=$(curl -s -H "Authorization: Bearer $token" -F "image=@$work/image.jpg;filename=i.jpg" \
    "http://127.0.0.1:$port/upload/image")
  case "$out" in *'"errorNo":200'*) ;; *) echo "image upload failed: $out" >&2; exit 1 ;; esac
}
nginx_put() {  # name -> seconds
  local code
  code=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -T "$work/big.bin" "http://127.0.0.1:$nport/files/$1")
  case "$code" in 201*|204*) ;; *) echo "nginx PUT failed: $code" >&2; exit 1 ;; esac
  echo "${code#* }"
}
copy() {  # seconds of cp into the same folder
  local t0 t1
  t0=$(date +%s.%N)
  cp "$work/big.bin" "$work/files/copy.bin"
  t1=$(date +%s.%N)
  rm -f "$work/files/copy.bin"
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}'
}
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$pid/status"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Peak growth in KiB of the resident size while "$@" runs.
growth() {
  local before
  sync
  echo 5 > "/proc/$pid/clear_refs"
  before=$(kib VmRSS)
  "$@" >/dev/null
  echo $(( $(kib VmHWM) - before ))
}
eight() {
  local i pids=()
  for i in $(seq 1 8); do upload "c$i.bin" & pids+=($!); done
  for i in "${pids[@]}"; do wait "$i"; done
}
# wrk's "Latency avg stdev max" -> the max in microseconds.
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /us$/) n *= 1; else if (v ~ /s$/) n *= 1e6; printf "%.0f", n }'; }
wrk_max() { to_us "$(awk '$1 == "Latency" {print $4; exit}' "$1")"; }
wrk_p99() { to_us "$(awk '$1 == "99%" {print $2; exit}' "$1")"; }
# The slowest 404 on one connection of the upload's I/O thread while `n` images go up
# (n = 0: for as long, with nothing else running).
slowest() {
  local n=$1 secs=$2 i
  wrk -t 1 -c 1 -d "${secs}s" --latency "http://127.0.0.1:$port/no/such/path" > "$work/wrk.out" &
  local w=$!
  sleep 0.3
  for i in $(seq 1 "$n"); do upload_image; done
  wait "$w"
  rm -f "$work/images/"*
  echo "$(wrk_max "$work/wrk.out") $(wrk_p99 "$work/wrk.out")"
}

upload warm.bin >/dev/null  # first-use allocations of the workers are not the upload's
nginx_put warm.bin >/dev/null
upload_image
idle=$(kib VmRSS)
echo "nproc: $cores  file: $size bytes  rounds: $rounds  idle RSS: $((idle / 1024)) MiB  server: $server"
up=""; ng=""; cp_=""; one=""; many=""; busy=""; quiet=""; busy99=""; quiet99=""
for round in $(seq 1 "$rounds"); do
  u=$(upload "r$round.bin"); n=$(nginx_put "r$round.bin"); c=$(copy)
  g1=$(growth upload "g$round.bin"); g8=$(growth eight)
  read -r b b99 < <(slowest 6 3); read -r q q99 < <(slowest 0 2)
  up="$up $u"; ng="$ng $n"; cp_="$cp_ $c"; one="$one $g1"; many="$many $g8"
  busy="$busy $b"; quiet="$quiet $q"; busy99="$busy99 $b99"; quiet99="$quiet99 $q99"
  printf "  round %d: upload %.3f s, nginx %.3f s, cp %.3f s, growth one %d KiB, eight %d KiB, other answers on the thread: slowest %.2f ms, p99 %.2f ms (idle %.2f, %.2f ms)\n" \
    "$round" "$u" "$n" "$c" "$g1" "$g8" "$(awk -v v="$b" 'BEGIN{print v/1000}')" "$(awk -v v="$b99" 'BEGIN{print v/1000}')" \
    "$(awk -v v="$q" 'BEGIN{print v/1000}')" "$(awk -v v="$q99" 'BEGIN{print v/1000}')"
done
cmp -s "$work/big.bin" "$work/files/r1.bin" || { echo "stored file differs" >&2; exit 1; }
cmp -s "$work/big.bin" "$work/nginx/files/r1.bin" || { echo "nginx's stored file differs" >&2; exit 1; }
left=$(find "$work/spool" -mindepth 1 | wc -l)
hidden=$(find "$work/files" "$work/images" -name '.*' | wc -l)

awk -v u="$(echo "$up" | median)" -v n="$(echo "$ng" | median)" -v c="$(echo "$cp_" | median)" \
    -v g1="$(echo "$one" | median)" -v g8="$(echo "$many" | median)" \
    -v max1="$(echo "$one" | tr ' ' '\n' | sort -g | tail -n 1)" \
    -v max8="$(echo "$many" | tr ' ' '\n' | sort -g | tail -n 1)" \
    -v b="$(echo "$busy" | median)" -v bmax="$(echo "$busy" | tr ' ' '\n' | sort -g | tail -n 1)" \
    -v q="$(echo "$quiet" | median)" -v b99="$(echo "$busy99" | median)" -v q99="$(echo "$quiet99" | median)" -v size="$size" -v left="$left" -v hidden="$hidden" 'BEGIN {
  mib = size / 1048576
  printf "medians: upload %.3f s (%.0f MiB/s), nginx %.3f s (%.0f MiB/s), cp %.3f s (%.0f MiB/s)\n", u, mib / u, n, mib / n, c, mib / c
  printf "(a) upload throughput: %.2f x nginx (target >= 1.00) %s, %.2f x cp (target >= 0.60) %s\n", n / u, (n / u >= 1.0 ? "ok" : "MISS"), c / u, (c / u >= 0.6 ? "ok" : "MISS")
  printf "(b) RSS growth, one upload: median %.1f MiB, max %.1f MiB (target < 8) %s\n", g1 / 1024, max1 / 1024, (max1 < 8192 ? "ok" : "MISS")
  printf "(c) RSS growth, eight at once: median %.1f MiB, max %.1f MiB (target < 32) %s\n", g8 / 1024, max8 / 1024, (max8 < 32768 ? "ok" : "MISS")
  printf "(d) slowest other answer on the thread during 48 MiB uploads: median %.2f ms, max %.2f ms (target < 5) %s; p99 %.2f ms; with no upload: slowest %.2f ms, p99 %.2f ms\n", b / 1000, bmax / 1000, (bmax < 5000 ? "ok" : "MISS"), b99 / 1000, q / 1000, q99 / 1000
  printf "spool entries left: %d, hidden files left: %d\n", left, hidden
}'
