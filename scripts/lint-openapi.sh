#!/usr/bin/env bash
# Lints the API's OpenAPI document with @redocly/cli 2.77.0: the copy that
# scripts/install-deps.sh installs, else the same version through npx. Passes
# only when the document is valid and draws no warning.
set -uo pipefail
DOC=$(realpath "${1:?usage: lint-openapi.sh openapi.json}")
REDOCLY_PREFIX=${REDOCLY_PREFIX:-/opt/cmpp2sp-tools/redocly}
WORK=$(mktemp -d /tmp/cmpp2-redocly.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
if [ -x "$REDOCLY_PREFIX/node_modules/.bin/redocly" ]; then
  LINT=("$REDOCLY_PREFIX/node_modules/.bin/redocly")
elif command -v npx >/dev/null 2>&1; then
  LINT=(npx --yes @redocly/cli@2.77.0)
else
  echo "lint-openapi: neither an installed @redocly/cli nor npx; run scripts/install-deps.sh" >&2
  exit 1
fi
"${LINT[@]}" --version
OUT=$("${LINT[@]}" lint --format=stylish "$DOC" 2>&1)
STATUS=$?
printf '%s\n' "$OUT"
if [ $STATUS -ne 0 ]; then
  exit $STATUS
fi
# A warning is a fault of the document too.
if printf '%s\n' "$OUT" | grep -qE 'You have [0-9]+ warnings?'; then
  echo "lint-openapi: the document draws warnings" >&2
  exit 1
fi
exit 0
