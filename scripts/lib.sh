# shellcheck shell=bash disable=SC2154
# Shared by scripts/stack and scripts/cluster (sourced, not run): the pid files of the
# servers a script started, the loopback ports they take, and the wait until one is ready.
# The caller sets `dir`, the folder of its pid files.

# Our server of that name runs: its pid file's process lives.
running() { [ -f "$dir/$1.pid" ] && kill -0 "$(cat "$dir/$1.pid")" 2>/dev/null; }
# Running and still that program: its command line holds `match` (default: the name), as a
# pid left from before a reboot may have gone to another process since.
alive() { running "$1" && tr '\0' ' ' <"/proc/$(cat "$dir/$1.pid")/cmdline" 2>/dev/null | grep -q -- "${2:-$1}"; }
# None of the processes lives any longer.
none_of() { ! kill -0 "$@" 2>/dev/null; }
# Does anything accept connections on the loopback port?
taken() ( exec 3<>"/dev/tcp/127.0.0.1/$1" ) 2>/dev/null
# wait_until TENTHS COMMAND...: runs the command every tenth of a second until it succeeds
# (status 0) or TENTHS tries have failed (status 1). A command that finds its server gone
# calls the script's own failure, which ends the script.
wait_until() {
  local tries=$1 i; shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
