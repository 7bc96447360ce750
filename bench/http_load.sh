#!/usr/bin/env bash
# The HTTP engine under load beside nginx, on loopback, in one run:
#   (a) GET of a 4 KiB file under /asset/images   vs nginx serving the same file
#   (b) GET of an unknown path (404)               vs nginx answering a fixed 404
#   (c) POST to a token route without a token      (wren only; against its own 404 path)
# Both servers get as many workers as cores and log every request to a file; the engine's
# stdout (its console lines) goes to a file too, as a deployment has it. The engine side is
# build/httpbench: the service's HTTP side with its full middleware chain and route table,
# without bus and data stores; the refused POST goes to /article/create, a token route.
# For each case: req/s, p99, server CPU us per request (user+sys from /proc/PID/stat; nginx:
# summed over its workers), context switches per request (voluntary + involuntary, summed over
# every thread from /proc/PID/task/*/status) and system calls per request (`perf stat -e
# raw_syscalls:sys_enter` over the run window when perf counts here, else `strace -c -f` on a
# separate 2 s window; the output says which).
# Targets at 64 connections: (a) and (b) >= 1.0 x nginx req/s and <= 1.0 x its CPU per
# request; (c) CPU per request <= 1.5 x the 404 path's; idle resident memory under 20 MiB.
# The machine is shared, so each case is measured in alternation over several rounds and
# the medians are compared.
# Usage: bench/http_load.sh [seconds] [connections] [wrk threads] [rounds]
#   env SYSCALLS=perf|strace|off overrides the choice of counter.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}; conns=${2:-64}; threads=${3:-4}; rounds=${4:-3}
# shellcheck source=bench/engine_and_nginx.sh
. "$repo/bench/engine_and_nginx.sh"
head -c 4096 /dev/urandom > "$work/images/file4k.jpg"
chmod -R a+rX "$work/images"
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"title":"a refused article","content":"never stored"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# How system calls are counted: perf if it can count a traced command here.
syscalls=${SYSCALLS:-}
if [ -z "$syscalls" ]; then
  syscalls=strace
  n=$(perf stat -x, -e raw_syscalls:sys_enter -- true 2>&1 >/dev/null | awk -F, '/raw_syscalls/ {print $1}' || true)
  [[ $n =~ ^[0-9]+$ ]] && syscalls=perf
fi
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/$wpid/status")

declare -A rps p99 cpu cs sc
tick=$(getconf CLK_TCK)
# CPU time (user + system, in ticks) of the server's processes: steadier than req/s on a
# shared machine.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# Context switches, voluntary + involuntary, of every thread of the given processes.
ctxsw() {
  local p; for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}
strace_total() { awk '$NF == "total" {print $4}' "$1"; }
measure() {  # key "wrk arguments" pids...
  local key=$1 args=$2 out r p n non2xx c0 c1 c s0 s1 s sysn=0 perfpid=""
  shift 2
  local pidlist; pidlist=$(echo "$@" | tr ' ' ',')
  c0=$(ticks "$@"); s0=$(ctxsw "$@")
  if [ "$syscalls" = perf ]; then
    perf stat -x, -o "$work/perf.out" -e raw_syscalls:sys_enter -p "$pidlist" -- sleep "$secs" 2>/dev/null &
    perfpid=$!
  fi
  # shellcheck disable=SC2086
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency $args)
  [ -n "$perfpid" ] && { wait "$perfpid" || true; sysn=$(awk -F, '/raw_syscalls/ {print ($1 ~ /^[0-9]+$/) ? $1 : 0}' "$work/perf.out"); }
  c1=$(ticks "$@"); s1=$(ctxsw "$@")
  r=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  p=$(to_us "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  c=$(awk -v a="$c0" -v b="$c1" -v t="$tick" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / t / n * 1e6}')
  s=$(awk -v a="$s0" -v b="$s1" -v n="$n" 'BEGIN {printf "%.3f", (b - a) / n}')
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  if [ "$syscalls" = strace ]; then
    # A separate short window: strace's own cost would spoil the CPU figure above.
    local a=() q; for q in "$@"; do a+=(-p "$q"); done
    timeout -s INT 4 strace -c -f -o "$work/strace.out" "${a[@]}" 2>/dev/null &
    local spid=$!; sleep 1
    # shellcheck disable=SC2086
    n=$(wrk -t "$threads" -c "$conns" -d 2s $args | awk '/requests in/ {print $1}')
    wait "$spid" || true
    sysn=$(strace_total "$work/strace.out")
  fi
  local y; y=$(awk -v m="$syscalls" -v a="$sysn" -v n="$n" 'BEGIN {if (m == "off") print "-"; else printf "%.2f", a / n}')
  rps[$key]="${rps[$key]:-} $r"; p99[$key]="${p99[$key]:-} $p"; cpu[$key]="${cpu[$key]:-} $c"
  cs[$key]="${cs[$key]:-} $s"; sc[$key]="${sc[$key]:-} $y"
  printf "  %-11s %10.1f req/s  p99 %9.1f us  cpu %6.2f us/req  cs %5.2f/req  syscalls %5s/req  non-2xx %s\n" \
    "$key" "$r" "$p" "$c" "$s" "$y" "${non2xx:-0}"
}

echo "nproc: $cores  connections: $conns  wrk threads: $threads  duration: ${secs}s  rounds: $rounds"
echo "system calls counted with: $syscalls$([ "$syscalls" = perf ] && echo ' (raw_syscalls:sys_enter over the run window)' || true)"
echo "wren stdout: file $work/wren.out; load before: $(uptime | sed 's/.*load average: //')"
file=/asset/images/file4k.jpg
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  measure wren-file "http://127.0.0.1:$wport$file" "$wpid"
  # shellcheck disable=SC2086
  measure nginx-file "http://127.0.0.1:$nport$file" $nworkers
  measure wren-404 "http://127.0.0.1:$wport/no/such/path" "$wpid"
  # shellcheck disable=SC2086
  measure nginx-404 "http://127.0.0.1:$nport/no/such/path" $nworkers
  measure wren-token "-s $work/post.lua http://127.0.0.1:$wport/article/create" "$wpid"
done
# The refusal is the failure envelope (HTTP 200, errorNo 401): check it is what was measured.
token_answer=$(curl -s -w ' %{http_code}' -X POST -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$wport/article/create" |
  sed -n 's/.*"errorNo":\([0-9]*\).* \([0-9]*\)$/HTTP \2, errorNo \1/p')
out_bytes=$(stat -c %s "$work/wren.out")

m() { local v; v=$(eval "echo \"\${$1[$2]}\""); [[ $v == *-* ]] && { echo 0; return; }; echo "$v" | median; }
echo
echo "medians over $rounds rounds ($cores cores, $conns connections; load after: $(uptime | sed 's/.*load average: //'))"
printf "  %-11s %10s %10s %10s %8s %9s\n" case "req/s" "p99 us" "cpu us/req" "cs/req" "sc/req"
for k in wren-file nginx-file wren-404 nginx-404 wren-token; do
  printf "  %-11s %10.1f %10.1f %10.2f %8.3f %9.2f\n" "$k" "$(m rps $k)" "$(m p99 $k)" "$(m cpu $k)" "$(m cs $k)" "$(m sc $k)"
done
awk -v wf="$(m rps wren-file)" -v nf="$(m rps nginx-file)" -v w4="$(m rps wren-404)" -v n4="$(m rps nginx-404)" \
    -v wfp="$(m p99 wren-file)" -v nfp="$(m p99 nginx-file)" -v wp="$(m p99 wren-404)" -v np="$(m p99 nginx-404)" \
    -v wfc="$(m cpu wren-file)" -v nfc="$(m cpu nginx-file)" -v w4c="$(m cpu wren-404)" -v n4c="$(m cpu nginx-404)" \
    -v wtc="$(m cpu wren-token)" -v rss="$rss_kib" -v ta="$token_answer" 'BEGIN {
  a = wf / nf; ac = wfc / nfc; b = w4 / n4; bc = w4c / n4c; t = wtc / w4c
  printf "(a) file:  %.2f x nginx req/s (target >= 1.00) %s; cpu/req %.2f x nginx (target <= 1.00) %s; p99 %.2f x nginx\n",
    a, (a >= 1 ? "ok" : "MISS"), ac, (ac <= 1 ? "ok" : "MISS"), wfp / nfp
  printf "(b) 404:   %.2f x nginx req/s (target >= 1.00) %s; cpu/req %.2f x nginx (target <= 1.00) %s; p99 %.2f x nginx\n",
    b, (b >= 1 ? "ok" : "MISS"), bc, (bc <= 1 ? "ok" : "MISS"), wp / np
  printf "(c) token refusal (%s): cpu/req %.2f x the 404 path (target <= 1.50) %s\n", ta, t, (t <= 1.5 ? "ok" : "MISS")
  printf "idle RSS: %.1f MiB (target < 20) %s\n", rss / 1024, (rss < 20 * 1024 ? "ok" : "MISS")
}'
echo "wren stdout written: $((out_bytes / 1024)) KiB"
