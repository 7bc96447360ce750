# shellcheck shell=bash
# Sourced by the set-up scripts: one line per step with the time it took, so a first run
# says what it is doing and where the time goes.
#   step_start; ...; step_done NAME [NOTE]   prints "setup: NAME  12.3 s  (NOTE)"
step_start() { _step_t0=${EPOCHREALTIME/./}; }
step_done() {
  local us=$(( ${EPOCHREALTIME/./} - ${_step_t0:-${EPOCHREALTIME/./}} ))
  printf 'setup: %-13s %6d.%d s%s\n' "$1" $((us / 1000000)) $((us % 1000000 / 100000)) "${2:+  ($2)}"
}
