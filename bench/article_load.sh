#!/usr/bin/env bash
# Article endpoints under load, beside the same database commands issued straight through
# libmongoc (build/bench_article_mongo_loop, one thread per connection).
#
# For each connection count, in N alternating rounds (wren then loop in odd rounds, loop
# then wren in even ones), and for each of list, search and detail, it reports:
#   wren  req/s, CPU us per request (user+sys from /proc/PID/stat, idle cost subtracted),
#         voluntary + involuntary context switches per request (all threads, from
#         /proc/PID/task/*/status), system calls per request, p50 and p99 latency (wrk),
#         connections to the database begun per request (wren_db_connects_total);
#   loop  op/s, CPU us, context switches (getrusage of the whole process) and system calls
#         per operation.
# Then the medians over the rounds and the ratios the targets use: CPU/request over the
# loop's CPU/operation (detail <= 1.4, list and search <= 1.2) and throughput wren over
# loop (>= 1.0).
# System calls: `perf stat -e raw_syscalls:sys_enter` over the run window (wren: attached
# to its PID; loop: the whole process, set-up included) when perf can count here, else
# `strace -c -f` on a separate 2 s window (strace slows the traced side a lot: its counts
# are fine, its CPU is not, so CPU figures always come from the untraced run).
# wren's stdout goes to a file, as a deployment has it.
# wren's CPU time is the sum of its threads' run time in /proc/PID/task/*/schedstat
# (nanoseconds), so the slow database-bound list and search get exact figures too.
#
# Needs scripts/build and a running stack with its configuration service (scripts/stack up).
# Usage: bench/article_load.sh [seconds] [connections] [rounds]
#   seconds      per run, default 10
#   connections  a list, "16 64" or "16,64" (default; env CONNS); one number works as before
#   rounds       default 3 (env ROUNDS)
# Env: WRK_THREADS (default: as many as connections), SYSCALLS=perf|strace|off (default:
# perf if it counts, else strace), ENDPOINTS (default "list search detail"), SLOW_SECS
# (seconds per run of list and search, default: seconds; on FerretDB these read the whole
# collection, so at 64 connections a request waits several seconds and a short run may
# complete none: such a run is reported and left out of the medians).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
conns_list=$(echo "${2:-${CONNS:-16 64}}" | tr ',' ' ')
rounds=${3:-${ROUNDS:-3}}
eval "$("$repo/scripts/stack" env)"
db=bench_articles
loop="$repo/build/bench_article_mongo_loop"
[ -x "$loop" ] && [ -x "$repo/build/wren" ] || { echo "build first: scripts/build" >&2; exit 1; }
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# How system calls are counted: perf if it can count a traced command here.
syscalls=${SYSCALLS:-}
if [ -z "$syscalls" ]; then
  syscalls=strace
  n=$(perf stat -x, -e raw_syscalls:sys_enter -- true 2>&1 >/dev/null | awk -F, '/raw_syscalls/ {print $1}' || true)
  [[ $n =~ ^[0-9]+$ ]] && syscalls=perf
fi
perf_count() { awk -F, '/raw_syscalls/ {print ($1 ~ /^[0-9]+$/) ? $1 : 0}' "$1"; }

id=$("$loop" --mongo "$WREN_STACK_MONGO" --db "$db" --mode seed --count 2000 2>/dev/null | tail -1)
. "$repo/bench/start_wren.sh"
start_wren "$db" /article/list </dev/null
out_file="$work/out.log"
# wren's own process is the child of the subshell's exec.
wpid=$(pgrep -f "$work/app.yaml" | head -1)

tick=$(getconf CLK_TCK)
# In clock ticks, from the threads' nanoseconds on a CPU.
cpu() { cat /proc/"$wpid"/task/*/schedstat 2>/dev/null | awk -v t="$tick" '{ns += $1} END {printf "%.6f", ns / 1e9 * t}'; }
# "voluntary involuntary" context switches, summed over wren's threads.
ctxsw() {
  cat /proc/"$wpid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt_switches/ {v += $2} /^nonvoluntary_ctxt_switches/ {n += $2} END {print v + 0, n + 0}'
}
# "123.45us" / "1.20ms" / "2.00s" -> microseconds
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /us$/) n *= 1; else if (v ~ /s$/) n *= 1e6; printf "%.1f", n }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Starts counting wren's system calls for the next $1 seconds (perf only).
sys_start() {
  [ "$syscalls" = perf ] || return 0
  perf stat -x, -o "$work/perf.wren" -e raw_syscalls:sys_enter -p "$wpid" -- sleep "$1" 2>/dev/null &
  perfpid=$!
}
# Waits for that count and leaves it in $sysn (not in a subshell: perf is this shell's child).
sys_end() { sysn=0; [ "$syscalls" = perf ] || return 0; wait "$perfpid" || true; sysn=$(perf_count "$work/perf.wren"); }

echo "cores: $(nproc)  connections: $conns_list  rounds: $rounds  detail $secs s, list and search ${SLOW_SECS:-$secs} s each  wrk threads: ${WRK_THREADS:-= connections}"
echo "system calls counted with: $syscalls$([ "$syscalls" = perf ] && echo ' (raw_syscalls:sys_enter over the run window)' || true)"
echo "wren stdout: file $out_file"
echo "load before: $(uptime)"

# What wren spends while idle (bus pings, driver heartbeats), per second, to subtract.
i0=$(cpu); read -r iv0 in0 < <(ctxsw); sys_start "$secs"
sleep "$secs"
i1=$(cpu); read -r iv1 in1 < <(ctxsw); sys_end; isys=$sysn
idle=$(awk -v a="$i0" -v b="$i1" -v s="$secs" 'BEGIN {print (b - a) / s}')
idle_cs=$(awk -v a="$((iv0 + in0))" -v b="$((iv1 + in1))" -v s="$secs" 'BEGIN {print (b - a) / s}')
idle_sys=$(awk -v n="$isys" -v s="$secs" 'BEGIN {print n / s}')
printf "wren idle: %.3f ticks/s cpu, %.1f context switches/s, %.1f syscalls/s (subtracted below)\n" "$idle" "$idle_cs" "$idle_sys"

declare -A fig  # "conns endpoint figure" -> values of the rounds

# Connections to the database wren's I/O threads began so far, from its metrics.
connects() { curl -s "http://127.0.0.1:$port/metrics" | awk '$1 == "wren_db_connects_total" {print $2 + 0; f = 1} END {if (!f) print 0}'; }

# strace -c's total of calls, from its summary table.
strace_total() { awk '$NF == "total" {print $4}' "$1"; }

wren_run() {  # conns endpoint url seconds
  local c=$1 name=$2 url=$3 secs=$4 threads=${WRK_THREADS:-$1} c0 c1 v0 n0 v1 n1 o0 o1 out reqs rps sysn
  local k0 k1
  k0=$(connects); c0=$(cpu); read -r v0 n0 < <(ctxsw); o0=$(stat -c %s "$out_file")
  sys_start "$((secs + 1))"
  out=$(wrk -t "$threads" -c "$c" -d "${secs}s" --timeout 60s --latency "$url")
  sleep 1  # let requests still in flight finish before the second reading
  sys_end
  c1=$(cpu); read -r v1 n1 < <(ctxsw); o1=$(stat -c %s "$out_file"); k1=$(connects)
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  local p50 p99 non2xx
  p50=$(to_us "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_us "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  if [ "${reqs:-0}" -eq 0 ]; then
    printf "  %-6s wren: no request completed in %s s (left out of the medians)\n" "$name" "$secs"
    return 0
  fi
  local w=$((secs + 1))
  local wcpu wcs wvcs wsys wout wconn
  wconn=$(awk -v a="$k0" -v b="$k1" -v n="$reqs" 'BEGIN {printf "%.3f", (b - a) / n}')
  wcpu=$(awk -v a="$c0" -v b="$c1" -v t="$tick" -v n="$reqs" -v i="$idle" -v s="$w" 'BEGIN {printf "%.1f", ((b - a) - i * s) / t / n * 1e6}')
  wcs=$(awk -v a="$((v0 + n0))" -v b="$((v1 + n1))" -v n="$reqs" -v i="$idle_cs" -v s="$w" 'BEGIN {printf "%.2f", ((b - a) - i * s) / n}')
  wvcs=$(awk -v a="$n0" -v b="$n1" -v n="$reqs" 'BEGIN {printf "%.2f", (b - a) / n}')
  wout=$(awk -v a="$o0" -v b="$o1" -v n="$reqs" 'BEGIN {printf "%.0f", (b - a) / n}')
  if [ "$syscalls" = strace ]; then
    # A separate short window: strace's own cost would spoil the CPU figure above.
    timeout -s INT 4 strace -c -f -o "$work/strace.wren" -p "$wpid" 2>/dev/null &
    local spid=$!; sleep 1
    local sout; sout=$(wrk -t "$threads" -c "$c" -d 2s --timeout 60s "$url")
    wait "$spid" || true
    sysn=$(strace_total "$work/strace.wren")
    reqs=$(echo "$sout" | awk '/requests in/ {print $1}'); w=4
  fi
  wsys=$(awk -v m="$syscalls" -v a="$sysn" -v n="$reqs" -v i="$idle_sys" -v s="$w" 'BEGIN {if (m == "off") print "-"; else printf "%.2f", (a - i * s) / n}')
  for f in rps:$rps cpu:$wcpu cs:$wcs sys:$wsys p50:$p50 p99:$p99 conn:$wconn; do fig["$c $name wren-${f%%:*}"]+=" ${f#*:}"; done
  printf "  %-6s wren %9.1f req/s  cpu %7.1f us/req  cs %5.2f/req (involuntary %4.2f)  syscalls %5s/req  p50 %8.1f us  p99 %8.1f us  stdout %s B/req  db connects %s/req  non-2xx %s\n" \
    "$name" "$rps" "$wcpu" "$wcs" "$wvcs" "$wsys" "$p50" "$p99" "$wout" "$wconn" "${non2xx:-0}"
}

loop_run() {  # conns endpoint mode seconds
  local c=$1 name=$2 mode=$3 secs=$4 l sysn=0 ops
  local cmd=("$loop" --mongo "$WREN_STACK_MONGO" --db "$db" --mode "$mode" --id "$id" --threads "$c")
  if [ "$syscalls" = perf ]; then
    l=$(perf stat -x, -o "$work/perf.loop" -e raw_syscalls:sys_enter -- "${cmd[@]}" --seconds "$secs" 2>/dev/null)
    sysn=$(perf_count "$work/perf.loop")
  else
    l=$("${cmd[@]}" --seconds "$secs" 2>/dev/null)
  fi
  field() { echo "$l" | sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
  ops=$(field ops)
  if [ "${ops:-0}" = 0 ]; then
    printf "  %-6s loop: no operation completed in %s s (left out of the medians)\n" "$name" "$secs"
    return 0
  fi
  local lrps lcpu lcs livcs lsys
  lrps=$(field ops_per_s); lcpu=$(field cpu_us_per_op)
  livcs=$(field ivcsw_per_op)
  lcs=$(awk -v a="$(field vcsw_per_op)" -v b="$livcs" 'BEGIN {printf "%.2f", a + b}')
  if [ "$syscalls" = strace ]; then
    local so; so=$(strace -c -f -o "$work/strace.loop" -- "${cmd[@]}" --seconds 2 2>/dev/null)
    sysn=$(strace_total "$work/strace.loop"); ops=$(echo "$so" | sed -n 's/.* ops=\([0-9]*\).*/\1/p')
  fi
  lsys=$(awk -v m="$syscalls" -v a="$sysn" -v n="$ops" 'BEGIN {if (m == "off") print "-"; else printf "%.2f", a / n}')
  for f in rps:$lrps cpu:$lcpu cs:$lcs sys:$lsys; do fig["$c $name loop-${f%%:*}"]+=" ${f#*:}"; done
  printf "  %-6s loop %9.1f op/s   cpu %7.1f us/op   cs %5.2f/op  (involuntary %4.2f)  syscalls %5s/op\n" \
    "$name" "$lrps" "$lcpu" "$lcs" "$livcs" "$lsys"
}

read -r -a endpoints <<< "${ENDPOINTS:-list search detail}"
slow_secs=${SLOW_SECS:-$secs}
declare -A url=(
  [list]="http://127.0.0.1:$port/article/list?size=10"
  [search]="http://127.0.0.1:$port/article/search?query=%7B%22key%22%3A%22wren%22%7D"
  [detail]="http://127.0.0.1:$port/article/detail/$id"
)
for c in $conns_list; do
  for r in $(seq 1 "$rounds"); do
    echo "connections $c, round $r"
    for e in "${endpoints[@]}"; do
      t=$secs; [ "$e" = detail ] || t=$slow_secs
      # Who goes first alternates: FerretDB runs slower for a while after the full scans of
      # list and search, and that drift must favour neither side.
      if ((r % 2)); then
        wren_run "$c" "$e" "${url[$e]}" "$t"
        loop_run "$c" "$e" "$e" "$t"
      else
        loop_run "$c" "$e" "$e" "$t"
        wren_run "$c" "$e" "${url[$e]}" "$t"
      fi
    done
  done
done

m() { local v=${fig["$1"]:-}; [[ -z ${v// /} || $v == *-* ]] && { echo -; return; }; echo "$v" | median; }
echo
echo "medians over $rounds rounds ($(nproc) cores; load after: $(uptime | sed 's/.*load average: //'))"
printf "%-5s %-6s | %9s %9s %6s | %8s %8s %6s %6s | %6s %6s | %7s %7s | %9s %9s | %7s\n" conns route \
  "wren r/s" "loop op/s" thr "wren cpu" "loop cpu" ratio target "wren cs" "loop cs" "wren sc" "loop sc" "p50 us" "p99 us" "conn/rq"
for c in $conns_list; do
  for e in "${endpoints[@]}"; do
    k="$c $e"
    awk -v c="$c" -v e="$e" -v wr="$(m "$k wren-rps")" -v lr="$(m "$k loop-rps")" -v wc="$(m "$k wren-cpu")" \
        -v lc="$(m "$k loop-cpu")" -v ws="$(m "$k wren-cs")" -v ls="$(m "$k loop-cs")" -v wy="$(m "$k wren-sys")" \
        -v ly="$(m "$k loop-sys")" -v p5="$(m "$k wren-p50")" -v p9="$(m "$k wren-p99")" -v kc="$(m "$k wren-conn")" '
    # A figure, or "-" where no run gave one.
    function f(v, fmt) { return v == "-" ? "-" : sprintf(fmt, v) }
    function ratio(a, b, t, up) {
      if (a == "-" || b == "-" || b == 0) return "-"
      return sprintf("%.2f", a / b) ((up ? a / b >= t : a / b <= t) ? " " : "!")
    }
    BEGIN {
      t = (e == "detail") ? 1.4 : 1.2
      printf "%-5s %-6s | %9s %9s %6s | %8s %8s %6s %6s | %6s %6s | %7s %7s | %9s %9s | %7s\n",
        c, e, f(wr, "%.1f"), f(lr, "%.1f"), ratio(wr, lr, 1.0, 1), f(wc, "%.1f"), f(lc, "%.1f"),
        ratio(wc, lc, t, 0), "<=" t, f(ws, "%.2f"), f(ls, "%.2f"), f(wy, "%.2f"), f(ly, "%.2f"),
        f(p5, "%.0f"), f(p9, "%.0f"), f(kc, "%.3f")
    }'
  done
done
echo "thr = wren req/s / loop op/s (target >= 1.00); ratio = wren CPU/request / loop CPU/op; cs = context"
echo "switches, sc = system calls, per request or operation; conn/rq = database connections wren began per"
echo "request; '!' marks a missed target"
