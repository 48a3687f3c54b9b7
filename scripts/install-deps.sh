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
