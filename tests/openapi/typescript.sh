#!/usr/bin/env bash
# A typed client from the API description: openapi-typescript makes the types (the upload
# parts as Blob), and a small program using them with openapi-fetch must compile under
# tsc --strict: answers narrow on errorNo without casts, the other answers are typed. The
# npm packages are pinned in tests/openapi/ts (package-lock.json), installed there on first use.
#   tests/openapi/typescript.sh [BUILD_DIR]     (default build/; needs wren_openapi_print built)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
ts=$repo/tests/openapi/ts
# Installed again when the pinned set changed.
if ! cmp -s "$ts/package-lock.json" "$ts/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$ts" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$ts/package-lock.json" "$ts/node_modules/.installed-lock.json"
fi
doc=$build/openapi-ts.json
"$build/wren_openapi_print" "$doc" "$repo/config/app.dev.yaml"
(cd "$ts" && node generate.mjs "$doc" "$ts/generated/api.d.ts" && npx --no-install tsc -p tsconfig.json)
echo "openapi typescript: the client compiles with tsc --strict"
