#!/usr/bin/env bash
# Checks the API description against the OpenAPI 3.1 standard with
# openapi-spec-validator, which the first run installs from PyPI into a virtual
# environment under the build folder.
#   tests/openapi/validate.sh [BUILD_DIR]     (default build/; needs wren_openapi_print built)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
venv=$build/openapi-venv
if [ ! -x "$venv/bin/openapi-spec-validator" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check 'openapi-spec-validator>=0.7,<0.8'
fi
# The description of the development configuration: every route, as /openapi.json serves it.
doc=$build/openapi.json
"$build/wren_openapi_print" "$doc" "$repo/config/app.dev.yaml"
"$venv/bin/openapi-spec-validator" "$doc"
