#!/usr/bin/env bash
# Images through /upload/image of build/httpbench (the service's HTTP side and route table,
# no database: no media record is written), side by side in one run with vipsthumbnail, the
# floor of what libvips needs to make one version of the same file:
#   (a) one 48-megapixel JPEG (8000 x 6000, about 18 MB): the server's peak resident growth
#       and the upload's time (the body over loopback, the check, one decode, six versions
#       written), against vipsthumbnail --size 1600 with one libvips thread: its peak
#       resident size less its peak on a 64 x 48 JPEG, and its time;
#   (b) eight such uploads at once with upload.imagesInFlight 2: answers by status, and
#       the peak growth;
#   (c) 1-megapixel JPEGs, one after another: uploads per second with the default widths
#       against a server that makes no derivatives (upload.imageWidths empty);
#   (d) a PNG whose header claims 100,000 x 100,000 pixels (a decompression bomb of a few
#       bytes): its answer and the peak growth, which stays that of reading a header.
# Growth is VmHWM (reset through /proc/PID/clear_refs before each step) less VmRSS just
# before, after one small upload that starts libvips. Rounds alternate the two sides; medians are reported.
# Usage: bench/image_upload.sh [rounds]   (needs libvips-tools: vips, vipsthumbnail)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
server=${WREN_HTTPBENCH:-$repo/build/httpbench}
[ -x "$server" ] || { echo "build first: cmake --build build --target httpbench" >&2; exit 1; }
for tool in curl vips vipsthumbnail; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A photograph's worth of detail: two scales of Perlin noise in colour, then grain.
vips perlin "$work/p.v" 8000 6000 --cell-size 400
vips linear "$work/p.v" "$work/p8.v" 120 128 --uchar
vips perlin "$work/q.v" 8000 6000 --cell-size 97
vips linear "$work/q.v" "$work/q8.v" 90 110 --uchar
vips bandjoin "$work/p8.v $work/q8.v $work/p8.v" "$work/rgb.v"
vips gaussnoise "$work/n.v" 8000 6000 --sigma 12 --mean 0
vips add "$work/rgb.v" "$work/n.v" "$work/s.v"
vips cast "$work/s.v" "$work/s8.v" uchar
vips jpegsave "$work/s8.v" "$work/big.jpg" --Q 88
vips resize "$work/s8.v" "$work/small.v" 0.144  # 1152 x 864, about 1 MP
vips jpegsave "$work/small.v" "$work/small.jpg" --Q 88
vips black "$work/tiny.jpg" 64 48
python3 - "$work/bomb.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
ihdr = struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)
body = zlib.compress(b"\0" * 300000)
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", body) + chunk(b"IEND", b""))
PY
rm -f "$work"/*.v

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now=$(date +%s)
jwt_head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
jwt_body=$(printf '{"id":"bench","state":1,"exp":%d}' $((now + 3600)) | b64url)
jwt_sig=$(printf '%s.%s' "$jwt_head" "$jwt_body" | openssl dgst -sha256 -hmac bench-only-key -binary | b64url)
token="$jwt_head.$jwt_body.$jwt_sig"

start() {  # folder port flags... -> pid in $started
  mkdir -p "$work/$1/images"
  local dir=$1 port=$2
  shift 2
  (cd "$work/$dir" && exec "$server" -port "$port" -io 2 "$@" >"$work/$dir/out.log" 2>&1) &
  started=$!
  pids+=("$started")
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/no/such/path" && return; sleep 0.1; done
  echo "the server in $dir did not start" >&2; exit 1
}
base=$((20000 + RANDOM % 20000))
start derived "$base" -inflight 2; derived=$started
start plain $((base + 1)) -imagewidths "" -inflight 2

upload() {  # port file -> "status seconds"
  curl -s -o "$work/answer.json" -w '%{http_code} %{time_total}' -H "Authorization: Bearer $token" \
    -F "image=@$2;filename=${2##*/}" "http://127.0.0.1:$1/upload/image"
}
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
reset_peak() { sync; echo 5 > "/proc/$1/clear_refs"; }
peak_of() { /usr/bin/time -f '%M %e' env VIPS_CONCURRENCY=1 "$@" 2>&1 >/dev/null | tail -n 1; }
floor_tiny=$(peak_of vipsthumbnail "$work/tiny.jpg" --size 1600 -o "$work/t.jpg" | cut -d' ' -f1)

# One small image each first: libvips starts once per process, which no round should count.
upload "$base" "$work/small.jpg" >/dev/null
upload $((base + 1)) "$work/small.jpg" >/dev/null
a_growth=() a_time=() f_growth=() f_time=() b_growth=() b_codes=() c_with=() c_without=() d_growth=()
for r in $(seq 1 "$rounds"); do
  # (a) one large image, then the floor on the same file
  rm -f "$work"/derived/images/*
  reset_peak "$derived"; before=$(kib "$derived" VmRSS)
  out=$(upload "$base" "$work/big.jpg")
  if [ "${out%% *}" != 200 ] || ! grep -q '"errorNo":200' "$work/answer.json"; then
    echo "upload failed: $(cat "$work/answer.json")" >&2; exit 1
  fi
  a_growth+=($(( $(kib "$derived" VmHWM) - before ))) a_time+=("${out#* }")
  read -r peak secs <<<"$(peak_of vipsthumbnail "$work/big.jpg" --size 1600 -o "$work/t.jpg")"
  f_growth+=($(( peak - floor_tiny ))) f_time+=("$secs")

  # (b) eight at once, two in flight
  rm -f "$work"/derived/images/*
  reset_peak "$derived"; before=$(kib "$derived" VmRSS)
  eight=()
  for i in $(seq 1 8); do (upload "$base" "$work/big.jpg" | cut -d' ' -f1 > "$work/b$i") & eight+=($!); done
  for p in "${eight[@]}"; do wait "$p"; done
  b_growth+=($(( $(kib "$derived" VmHWM) - before )))
  b_codes+=("$(cat "$work"/b? | sort | uniq -c | awk '{printf "%s x%s ", $2, $1}')")
  rm -f "$work"/b?

  # (d) the bomb
  reset_peak "$derived"; before=$(kib "$derived" VmRSS)
  upload "$base" "$work/bomb.png" >/dev/null
  grep -q '像素过多' "$work/answer.json" || { echo "the bomb was not refused by its pixels: $(cat "$work/answer.json")" >&2; exit 1; }
  d_growth+=($(( $(kib "$derived" VmHWM) - before )))

  # (c) small images one after another, alternating which server goes first
  for side in $( [ $((r % 2)) = 0 ] && echo "with without" || echo "without with"); do
    port=$base; [ "$side" = without ] && port=$((base + 1))
    rm -f "$work"/derived/images/* "$work"/plain/images/*
    t0=$(date +%s.%N)
    for _ in $(seq 1 20); do
      out=$(upload "$port" "$work/small.jpg"); [ "${out%% *}" = 200 ] || { echo "small upload failed" >&2; exit 1; }
    done
    t1=$(date +%s.%N)
    rate=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", 20 / (b - a)}')
    if [ "$side" = with ]; then c_with+=("$rate"); else c_without+=("$rate"); fi
  done
done

ag=$(echo "${a_growth[*]}" | median); fg=$(echo "${f_growth[*]}" | median)
at=$(echo "${a_time[*]}" | median); ft=$(echo "${f_time[*]}" | median)
bg=$(echo "${b_growth[*]}" | median)
cw=$(echo "${c_with[*]}" | median); cn=$(echo "${c_without[*]}" | median)
dg=$(echo "${d_growth[*]}" | median)
echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg), rounds $rounds"
echo "(a) 48 MP JPEG upload: peak growth $((ag / 1024)) MiB, $at s; vipsthumbnail --size 1600: $((fg / 1024)) MiB, $ft s;" \
     "ratio memory $(awk -v a="$ag" -v b="$fg" 'BEGIN {printf "%.2f", a / b}'), time $(awk -v a="$at" -v b="$ft" 'BEGIN {printf "%.2f", a / b}')"
echo "(b) 8 at once, 2 in flight: peak growth $((bg / 1024)) MiB; answers per round: ${b_codes[*]}"
echo "(c) 1 MP uploads: $cw/s with derivatives, $cn/s without; ratio $(awk -v a="$cw" -v b="$cn" 'BEGIN {printf "%.2f", a / b}')"
echo "(d) 100,000 x 100,000 PNG header: refused by its pixels; peak growth ${dg} KiB"
