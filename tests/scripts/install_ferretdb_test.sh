#!/usr/bin/env bash
# scripts/install-ferretdb picks the Go that builds FerretDB: the PATH's when it is 1.24 or
# newer, else a toolchain fetched into the tool cache with the PATH's old Go, or the one
# fetched before. A fake `go` stands in for every Go: it logs what it was asked and answers
# the module downloads and the build with small local files, so nothing leaves the machine.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
passed=0; failed=0

# The fake Go: its version is in VERSION beside it.
cat >"$work/fake-go" <<'FAKE'
#!/usr/bin/env bash
here=$(cd "$(dirname "$0")" && pwd)
ver=$(cat "$here/VERSION")
echo "$ver $*" >>"$FAKE_GO_LOG"
dir_line() { printf '{\n\t"Path": "%s",\n\t"Dir": "%s",\n\t"Sum": "h1:x"\n}\n' "$1" "$2"; }
case "$1 ${2:-} ${3:-} ${4:-}" in
  "version "*) echo "go version go$ver linux/amd64" ;;
  "mod download -json golang.org/toolchain@"*)
    d=${GOMODCACHE:?}/golang.org/toolchain@${4#*@}
    mkdir -p "$d/bin" "$d/pkg/tool/linux_amd64"
    cp "$0" "$d/bin/go"; echo 1.24.3 >"$d/bin/VERSION"; : >"$d/pkg/tool/linux_amd64/compile"
    chmod -R a-w,a-x "$d/bin/go" "$d/pkg/tool/linux_amd64/compile"  # as the proxy's zip gives them
    dir_line golang.org/toolchain "$d" ;;
  "mod download -json github.com/FerretDB/FerretDB@"*)
    d=$FAKE_ROOT/mod/ferretdb; mkdir -p "$d/build/version" "$d/cmd/ferretdb"; chmod -R a-w "$d"
    dir_line github.com/FerretDB/FerretDB "$d" ;;
  "build -trimpath -o "*)
    [ -f build/version/version.txt ] || { echo "no version.txt" >&2; exit 1; }
    printf '#!/bin/sh\necho "version: %s"\n' "$(cat build/version/version.txt)" >"$4"; chmod +x "$4" ;;
  *) echo "fake go: unexpected: $*" >&2; exit 1 ;;
esac
FAKE

# A folder holding a fake `go` of that version, to put first on the PATH.
fake_path() {  # name version
  mkdir -p "$work/$1"; cp "$work/fake-go" "$work/$1/go"; chmod +x "$work/$1/go"; echo "$2" >"$work/$1/VERSION"
  echo "$work/$1"
}

check() {  # claim condition...
  local claim=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $claim" >&2; fi
}

run() {  # tools path-dir; leaves the output in $out and the fake's log in $log
  export FAKE_GO_LOG=$work/go.log FAKE_ROOT=$work; : >"$FAKE_GO_LOG"
  out=$(PATH="$2:/usr/bin:/bin" WREN_TOOLS=$1 HOME=$work timeout 60 "$repo/scripts/install-ferretdb" 2>&1)
  status=$?
  log=$(cat "$FAKE_GO_LOG")
}

old=$(fake_path old 1.19.8)
new=$(fake_path new 1.24.1)

# Go 1.19 first on the PATH: it fetches Go 1.24.3 into the cache, and that Go builds FerretDB.
run "$work/tools1" "$old"
check "old Go: the script succeeds ($out)" [ "$status" -eq 0 ]
check "old Go: the toolchain is asked of the 1.19 Go" grep -q '^1.19.8 mod download -json golang.org/toolchain@v0.0.1-go1.24.3.linux-amd64$' <<<"$log"
check "old Go: the fetched Go has its run bits" [ -x "$work/tools1/go1.24.3/bin/go" ]
check "old Go: the fetched Go builds FerretDB" grep -q '^1.24.3 build -trimpath -o ' <<<"$log"
check "old Go: the 1.19 Go builds nothing" bash -c '! grep -q "^1.19.8 build" <<<"$1"' _ "$log"
check "old Go: the binary is in the tool cache" bash -c '"$1" --version | grep -q 1.24.2' _ "$work/tools1/bin/ferretdb"
check "old Go: the step lines say so" grep -q '^setup: Go toolchain .*go1.24.3 fetched' <<<"$out"

# Again with the 1.19 Go and the cache of a toolchain only: nothing is downloaded for Go.
rm "$work/tools1/bin/ferretdb"
run "$work/tools1" "$old"
check "cached toolchain: succeeds ($out)" [ "$status" -eq 0 ]
check "cached toolchain: no toolchain download" bash -c '! grep -q "golang.org/toolchain" <<<"$1"' _ "$log"
check "cached toolchain: it builds" grep -q '^1.24.3 build ' <<<"$log"

# Go 1.24 on the PATH: used as it is; no toolchain is fetched.
run "$work/tools2" "$new"
check "new Go: succeeds ($out)" [ "$status" -eq 0 ]
check "new Go: no toolchain download" bash -c '! grep -q "golang.org/toolchain" <<<"$1"' _ "$log"
check "new Go: the PATH's Go builds" grep -q '^1.24.1 build ' <<<"$log"
check "new Go: no toolchain folder" [ ! -e "$work/tools2/go1.24.3" ]

# Built already: no Go is asked anything.
run "$work/tools2" "$old"
check "built: succeeds" [ "$status" -eq 0 ]
check "built: no Go is run" [ -z "$log" ]

echo "install-ferretdb: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
