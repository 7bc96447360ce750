#!/usr/bin/env bash
# Uploads of 50 MiB (52,428,800 bytes, the largest accepted file) over loopback into
# build/httpbench (the service's HTTP side with its full middleware chain and route table):
#   (a) throughput of one upload against a plain copy of the same bytes into the same
#       folder (cp), target >= 0.8 x;
#   (b) growth of the server's resident memory during one upload, target < 8 MiB;
#   (c) the same during eight concurrent uploads, target < 32 MiB.
# Growth is the peak resident size during the uploads (VmHWM, reset before each step
# through /proc/PID/clear_refs) less the resident size just before. The machine is shared,
# so upload and copy alternate over several rounds and the medians are compared.
# Usage: bench/upload_load.sh [rounds]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
cores=$(nproc)
server="$repo/build/httpbench"
size=52428800
[ -x "$server" ] || { echo "build first: cmake --build build (needs $server)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/files" "$work/spool" "$work/images"
head -c "$size" /dev/urandom > "$work/big.bin"
port=$((20000 + RANDOM % 20000))

# httpbench signs tokens with "bench-only-key"; the upload routes need one.
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
jwt_head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
jwt_body=$(printf '{"id":"bench","state":1,"exp":%d}' $((now + 3600)) | b64url)
jwt_sig=$(printf '%s.%s' "$jwt_head" "$jwt_body" | openssl dgst -sha256 -hmac bench-only-key -binary | b64url)
token="$jwt_head.$jwt_body.$jwt_sig"

# Large parts wait in the temporary folder, here $work/spool.
(cd "$work" && TMPDIR="$work/spool" exec "$server" -port "$port" -images "$work/images" >"$work/server.out" 2>&1) &
pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/no/such/path" && break
  sleep 0.1
done

upload() {  # name -> seconds
  local out
  out=$(curl -s -w '\n%{time_total}' -H "Authorization: Bearer $token" \
    -F "file=@$work/big.bin;filename=$1" "http://127.0.0.1:$port/upload/file")
  case "$out" in *'"errorNo":200'*) ;; *) echo "upload failed: $out" >&2; exit 1 ;; esac
  echo "$out" | tail -n 1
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

upload warm.bin >/dev/null  # first-use allocations of the workers are not the upload's
idle=$(kib VmRSS)
echo "nproc: $cores  file: $size bytes  rounds: $rounds  idle RSS: $((idle / 1024)) MiB"
up=""; cp_=""; one=""; many=""
for round in $(seq 1 "$rounds"); do
  u=$(upload "r$round.bin"); c=$(copy)
  g1=$(growth upload "g$round.bin"); g8=$(growth eight)
  up="$up $u"; cp_="$cp_ $c"; one="$one $g1"; many="$many $g8"
  printf "  round %d: upload %.3f s, cp %.3f s, growth one %d KiB, eight %d KiB\n" "$round" "$u" "$c" "$g1" "$g8"
done
cmp -s "$work/big.bin" "$work/files/r1.bin" || { echo "stored file differs" >&2; exit 1; }
left=$(find "$work/spool" -mindepth 1 | wc -l)

awk -v u="$(echo "$up" | median)" -v c="$(echo "$cp_" | median)" -v g1="$(echo "$one" | median)" \
    -v g8="$(echo "$many" | median)" -v max1="$(echo "$one" | tr ' ' '\n' | sort -g | tail -n 1)" \
    -v max8="$(echo "$many" | tr ' ' '\n' | sort -g | tail -n 1)" -v size="$size" -v left="$left" 'BEGIN {
  r = c / u
  printf "medians: upload %.3f s (%.0f MiB/s), cp %.3f s (%.0f MiB/s)\n", u, size / u / 1048576, c, size / c / 1048576
  printf "(a) upload throughput: %.2f x cp (target >= 0.80) %s\n", r, (r >= 0.8 ? "ok" : "MISS")
  printf "(b) RSS growth, one upload: median %.1f MiB, max %.1f MiB (target < 8) %s\n", g1 / 1024, max1 / 1024, (max1 < 8192 ? "ok" : "MISS")
  printf "(c) RSS growth, eight at once: median %.1f MiB, max %.1f MiB (target < 32) %s\n", g8 / 1024, max8 / 1024, (max8 < 32768 ? "ok" : "MISS")
  printf "spool entries left: %d\n", left
}'
