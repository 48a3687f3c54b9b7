#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, run the demo
# and the benchmarks. Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config
  qt6-base-dev libqt6sql6-sqlite libqt6sql6-odbc libqt6sql6-psql
  unixodbc unixodbc-dev odbc-postgresql tdsodbc libpq-dev
  postgresql
  libgtest-dev
  fonts-wqy-microhei xvfb xauth
  clang libclang-rt-14-dev
  sqlite3 libsqlite3-dev procps
  qt6-httpserver-dev qt6-websockets-dev
  dpkg-dev fakeroot lintian prometheus systemd
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The OpenAPI linter of the api_openapi_lint test, pinned, installed once so
# that the test needs no registry later (scripts/lint-openapi.sh falls back to
# npx when this copy is missing). Node.js comes with the machine or from
# Debian; a failure here leaves the fallback, it does not stop the set-up.
REDOCLY_PREFIX=${REDOCLY_PREFIX:-/opt/cmpp2sp-tools/redocly}
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm || true
fi
if command -v npm >/dev/null 2>&1 && [ ! -x "$REDOCLY_PREFIX/node_modules/.bin/redocly" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO mkdir -p "$REDOCLY_PREFIX" \
    && $SUDO npm install --silent --no-audit --no-fund --prefix "$REDOCLY_PREFIX" @redocly/cli@2.77.0 \
    || echo "install-deps: @redocly/cli not installed; the OpenAPI lint will use npx" >&2
fi
