#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite,
# with a throwaway PostgreSQL cluster for the server-database tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
bash scripts/with-postgres.sh ctest --test-dir build --output-on-failure -j2 --timeout 300
