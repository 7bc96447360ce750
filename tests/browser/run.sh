#!/usr/bin/env bash
# The editor's console in headless Chromium (Debian's chromium, chromium-driver and
# python3-selenium), each test against a build/wren of its own on the test stack; a failing
# test leaves its screenshot in build/browser-failures/.
#   tests/browser/run.sh [TEST...]     (needs the stack's env: eval "$(scripts/stack env)")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${WREN_STACK_MONGO:?eval \"\$(scripts/stack env)\" first}" "${WREN_STACK_NATS:?}"
cd "$here"
# No __pycache__ left in the source tree.
export PYTHONDONTWRITEBYTECODE=1
# Debian's interpreter, whose site packages hold Debian's Selenium.
[ $# -gt 0 ] || exec /usr/bin/python3 -m unittest discover -v -p '*_test.py'
exec /usr/bin/python3 -m unittest -v "$@"
