#!/usr/bin/env bash
# `cmake --install` from a build folder: every file lands below the prefix given at install
# time (and below DESTDIR), and the unit and the sample name the installed paths.
#   tests/package/install_prefix_test.sh BUILD_DIR
set -uo pipefail
build=${1:?build folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A build folder made for one target (the thread-sanitizer build makes only the unit tests)
# has nothing to install: skipped (CTest's SKIP_RETURN_CODE).
for b in wren configer wren-token wren-backup; do
  [ -x "$build/$b" ] || { echo "install prefix: skipped, $build/$b is not built"; exit 77; }
done
passed=0; failed=0
check() {  # claim command...
  local claim=$1; shift
  if "$@" >/dev/null 2>&1; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $claim" >&2; fi
}
has() { grep -qxF -- "$1" "$2"; }  # a whole line

# Any prefix: everything below it, etc/ and var/ included.
p=$work/opt/wren
cmake --install "$build" --prefix "$p" >"$work/install.log" 2>&1
installed=$?
check "cmake --install --prefix succeeds: $(tail -n 3 "$work/install.log" | tr '\n' ' ')" [ "$installed" -eq 0 ]
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | grep -v "^$p/" | tr '\n' ' ')
check "every installed path is below the prefix: $outside" [ -z "$outside" ]
for f in bin/wren bin/configer bin/wren-token bin/wren-backup etc/wren/app.yaml lib/systemd/system/wren.service \
         share/wren/migrations share/wren/admin/index.html share/doc/wren/copyright share/doc/wren/changelog.gz; do
  check "$f is installed" [ -e "$p/$f" ]
done
unit=$p/lib/systemd/system/wren.service
for line in "ExecStart=$p/bin/wren -conf $p/etc/wren/app.yaml" \
            "ExecStartPre=$p/bin/wren -check -conf $p/etc/wren/app.yaml" \
            "WorkingDirectory=$p/var/lib/wren" "ReadWritePaths=$p/var/lib/wren" \
            "Environment=MONGO_MIGRATIONS=$p/share/wren/migrations==mongodb://127.0.0.1:27017/wren" \
            "EnvironmentFile=-$p/etc/wren/wren.env"; do
  check "the unit says $line" has "$line" "$unit"
done
check "the sample's console folder is the installed one" has "  dir: $p/share/wren/admin" "$p/etc/wren/app.yaml"
check "the sample's log is below the prefix" has "  fileName: $p/var/log/wren/wren.log" "$p/etc/wren/app.yaml"

# The system prefix below DESTDIR: /etc and /var, as GNU's rule has it for /usr.
d=$work/dest
DESTDIR=$d cmake --install "$build" --prefix /usr >"$work/install-usr.log" 2>&1
installed=$?
check "DESTDIR install succeeds: $(tail -n 3 "$work/install-usr.log" | tr '\n' ' ')" [ "$installed" -eq 0 ]
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install-usr.log" | grep -v "^$d/" | tr '\n' ' ')
check "every installed path is below DESTDIR: $outside" [ -z "$outside" ]
check "the configuration goes to /etc/wren" [ -f "$d/etc/wren/app.yaml" ]
check "the unit goes to /usr/lib/systemd/system" [ -f "$d/usr/lib/systemd/system/wren.service" ]
check "the unit names /usr/bin/wren and /etc/wren/app.yaml" \
  has "ExecStart=/usr/bin/wren -conf /etc/wren/app.yaml" "$d/usr/lib/systemd/system/wren.service"
check "the unit works in /var/lib/wren" has "WorkingDirectory=/var/lib/wren" "$d/usr/lib/systemd/system/wren.service"
check "no path of the DESTDIR is written into the unit" bash -c '! grep -qF "$1" "$2"' _ "$d" "$d/usr/lib/systemd/system/wren.service"

echo "install prefix: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
