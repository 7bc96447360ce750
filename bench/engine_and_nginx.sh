# shellcheck shell=bash disable=SC2034,SC2154  # repo comes from the sourcing script; what this sets is for it
# Sourced by the HTTP load scripts: starts the engine (build/httpbench, its stdout to
# $work/wren.out) and nginx side by side on loopback, both with as many workers as cores
# and an access log to a file. nginx serves $work/images under /asset/images/ and answers
# every other path with a fixed 404. Needs `repo`; sets work (removed at exit), cores,
# wport, nport, wpid, npid and nworkers (nginx's worker pids), and the helpers below.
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
wport=$((20000 + RANDOM % 20000)); nport=$((wport + 1))

(cd "$work" && exec "$server" -port "$wport" -images "$work/images" >"$work/wren.out" 2>&1) &
wpid=$!
cat > "$work/nginx.conf" <<NGINX
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections ${NGINX_CONNECTIONS:-4096}; }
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
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
done
sleep 1
nworkers=$(pgrep -P "$npid" | tr '\n' ' ')

# "123.45us" / "1.20ms" / "2.00s" -> microseconds
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /us$/) n *= 1; else if (v ~ /s$/) n *= 1e6; printf "%.1f", n }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
