# shellcheck shell=bash disable=SC2034,SC2154  # repo and work come from the sourcing script; port and pid are for it
# Sourced by the load scripts. start_wren DB PATH: writes $work/app.yaml (the bench
# settings, then the YAML lines on standard input), starts build/wren on a random port
# against the stack's database DB with its standard output in $work/out.log, and waits
# until PATH answers; MONGO_OPTIONS is the query of its database URL (maxPoolSize=200, say).
# Sets port and pid (the subshell, which execs wren).
start_wren() {
  port=$((20000 + RANDOM % 20000))
  {
    cat <<YAML
port: $port
jwt: {realm: bench, key: bench-key}
log: {fileName: $work/wren.log, level: 0, serviceName: wren}
configer: {mongo: wren.mongo, redis: wren.redis}
nats: {url: $WREN_STACK_NATS, maxReconnect: -1, reconnDelaySecond: 1}
YAML
    cat
  } > "$work/app.yaml"
  (cd "$work" && MONGO="$WREN_STACK_MONGO/$1?${MONGO_OPTIONS:-}" exec "$repo/build/wren" -conf "$work/app.yaml" >"$work/out.log" 2>&1) &
  pid=$!
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port$2" && break; sleep 0.1; done
}
