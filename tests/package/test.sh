#!/usr/bin/env bash
# The Debian package from the outside: its files and control fields, its unit under
# systemd-analyze, and the binaries unpacked from it serving against the local stack with
# the shipped sample configuration and migrations.
#   tests/package/test.sh [DEB]     (default: the newest build-package/wren_*.deb; needs the stack's env)
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
deb=${1:-$(ls -t "$repo"/build-package/wren_*.deb 2>/dev/null | head -1)}
[ -f "$deb" ] || { echo "package test: no package (scripts/package)" >&2; exit 1; }
: "${WREN_STACK_MONGO:?eval \"\$(scripts/stack env)\" first}" "${WREN_STACK_NATS:?}"
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
passed=0; failed=0
check() {  # claim command...
  local claim=$1; shift
  if "$@" >/dev/null 2>&1; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $claim" >&2; fi
}
has() { grep -qxF -- "$1" "$2"; }  # a whole line

# The files, exactly: binaries, sample, unit, every shipped migration.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$work/files"
{
  printf '%s\n' /usr/bin/wren /usr/bin/configer /usr/bin/wren-token /usr/bin/wren-backup /etc/wren/app.yaml \
    /usr/lib/systemd/system/wren.service /usr/share/doc/wren/copyright /usr/share/doc/wren/changelog.gz
  for m in "$repo"/migrations/*.json; do echo "/usr/share/wren/migrations/$(basename "$m")"; done
  (cd "$repo/web/admin" && find . -type f | sed 's|^\./|/usr/share/wren/admin/|')
} | sort >"$work/expected"
check "the package holds exactly the expected files: $(diff "$work/expected" "$work/files" | tr '\n' ' ')" \
  diff "$work/expected" "$work/files"
dpkg-deb -f "$deb" Depends >"$work/depends"
for lib in libmongoc-1.0-0 libbson-1.0-0 libnats3.4 libhiredis0.14 libyaml-cpp0.7 libssl3 libfmt9 \
           libprometheus-cpp-core1.0 libboost-context1.74.0 adduser; do
  check "Depends names $lib" grep -q "\b$lib\b" "$work/depends"
done
# Debian's own checks: no error (warnings such as the missing manual pages are printed).
lintian --fail-on error --suppress-tags no-manual-page "$deb" >"$work/lintian" 2>&1
linted=$?
check "lintian finds no error: $(grep '^E:' "$work/lintian" | tr '\n' ' ')" [ "$linted" -eq 0 ]
grep '^W:' "$work/lintian" >&2
check "the maintainer is named with an address" bash -c '[[ "$(dpkg-deb -f "$1" Maintainer)" =~ ^[^@\<]+\ \<[^@\ ]+@[^@\ ]+\>$ ]]' _ "$deb"
debug=${deb%.deb}.debug.tar.xz
check "the debug symbols are in $(basename "$debug")" bash -c 'tar -tJf "$1" | grep -q "^usr/lib/debug/.build-id/.*\.debug$"' _ "$debug"
mkdir "$work/control"; dpkg-deb -e "$deb" "$work/control"
check "the sample configuration is a conffile" has /etc/wren/app.yaml "$work/control/conffiles"
check "postinst makes the user wren" grep -q "adduser --system --group" "$work/control/postinst"
check "postinst makes the working directory" grep -q "install -d -o wren -g wren .*/var/lib/wren" "$work/control/postinst"
check "the maintainer scripts are valid shell" sh -n "$work/control/postinst" "$work/control/prerm" "$work/control/postrm"

# The unit: what it promises, and systemd's own check with its command at the unpacked binary.
root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/wren.service
for line in User=wren ProtectSystem=strict ReadWritePaths=/var/lib/wren WorkingDirectory=/var/lib/wren \
            NoNewPrivileges=yes Restart=on-failure KillSignal=SIGTERM SuccessExitStatus=1 \
            "ExecStart=/usr/bin/wren -conf /etc/wren/app.yaml" \
            "ExecStartPre=/usr/bin/wren -check -conf /etc/wren/app.yaml" \
            "Environment=MONGO_MIGRATIONS=/usr/share/wren/migrations==mongodb://127.0.0.1:27017/wren"; do
  check "the unit says $line" has "$line" "$unit"
done
mkdir "$work/unit"
sed "s|^\(ExecStart\(Pre\)\?\)=/usr/bin/|\1=$root/usr/bin/|" "$unit" >"$work/unit/wren.service"
check "systemd-analyze verify: $(systemd-analyze verify --man=no "$work/unit/wren.service" 2>&1 | tr '\n' ' ')" \
  systemd-analyze verify --man=no "$work/unit/wren.service"
check "every library of the binary is found" bash -c '! ldd "$1" | grep -q "not found"' _ "$root/usr/bin/wren"
check "the binaries are stripped" bash -c '! file "$@" | grep -q "not stripped"' _ "$root"/usr/bin/*

# Serving: the unpacked wren with the sample configuration (a free loopback port, a log
# file of its own), secrets and addresses from the environment as wren.env would give them.
db=pkg_test_$$
sed -e 's|^port: .*|port: 0|' -e "s|^  fileName: .*|  fileName: $work/log/wren.log|" \
  -e "s|^  dir: /usr/share/wren/admin\$|  dir: $root/usr/share/wren/admin|" \
  "$root/etc/wren/app.yaml" >"$work/app.yaml"
mkdir -p "$work/run/files"
# The unit's ExecStartPre on the shipped sample: without a token key it fails the start and
# says which setting and variable give one; with the key in the environment it passes.
(cd "$work/run" && env -u CONFIGER_JWT "$root/usr/bin/wren" -check -conf "$work/app.yaml" >"$work/check" 2>&1)
checked=$?
check "-check refuses the sample without a key (status $checked)" [ "$checked" -eq 2 ]
check "-check names jwt.key and CONFIGER_JWT: $(cat "$work/check")" grep -q '^problem: jwt.key is empty: .*CONFIGER_JWT=' "$work/check"
(cd "$work/run" && CONFIGER_JWT="wren#package-test-key-of-32-bytes!!#1" "$root/usr/bin/wren" -check -conf "$work/app.yaml" >"$work/check" 2>&1)
checked=$?
check "-check passes the sample with a key: $(cat "$work/check")" [ "$checked" -eq 0 ]
export CONFIGER_JWT="wren#package-test-key-of-32-bytes!!#1" NATS=$WREN_STACK_NATS MONGO="$WREN_STACK_MONGO/$db?" \
       MONGO_MIGRATIONS="$root/usr/share/wren/migrations==$WREN_STACK_MONGO/$db"
(cd "$work/run" && exec "$root/usr/bin/wren" -conf "$work/app.yaml" >"$work/out" 2>"$work/err") &
pid=$!
url=""
for _ in $(seq 1 200); do
  url=$(sed -n 's/^\[WREN\] serving HTTP on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/out")
  [ -n "$url" ] || ! kill -0 "$pid" 2>/dev/null && break
  sleep 0.1
done
check "the unpacked wren serves on loopback: $(tail -n 3 "$work/out" "$work/err" | tr '\n' ' ')" [ -n "$url" ]
if [ -n "$url" ]; then
  check "it applied the shipped migrations" grep -q '^mongo-migration applied=> 4 000004_' "$work/out"
  check "/healthz answers 200" curl -fsS --max-time 5 -o /dev/null "$url/healthz"
  check "the installed console answers with its content policy" \
    bash -c 'curl -fsS --max-time 5 -D - -o /dev/null "$1/admin/" | grep -qi "^content-security-policy: default-src"' _ "$url"
  check "/readyz: database, bus, Redis and the migrations up" \
    bash -c '[ "$(curl -sS --max-time 5 "$1/readyz")" = "{\"status\":\"up\",\"checks\":{\"mongo\":\"up\",\"bus\":\"up\",\"redis\":\"up\",\"migrations\":\"up\"}}" ]' _ "$url"
  token=$("$root/usr/bin/wren-token" -conf "$work/app.yaml" --allow-release --id pkg 2>/dev/null)
  created=$(curl -sS --max-time 5 -X POST "$url/category/create" -H "Authorization: Bearer $token" \
              -d '{"name": "package", "type": "pkg", "sort": 1}')
  check "a token of the packaged wren-token creates a category: $created" grep -q '"errorNo":200' <<<"$created"
  check "the category is listed" bash -c 'curl -sS --max-time 5 -G "$1/category/list" --data-urlencode "query={\"type\":\"pkg\"}" | grep -q "\"name\":\"package\""' _ "$url"
  kill -TERM "$pid"
  status=0
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid"; status=$?
  pid=""
  check "SIGTERM ends it with status 1 (got $status)" [ "$status" -eq 1 ]
  check "it says it stops" grep -q '^\[WREN\] stopping: ' "$work/out"
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
