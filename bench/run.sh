#!/usr/bin/env bash
# Builds cmpp2sp, ismg-sim and cmpp2-bench in Release (build-bench/), starts a
# throwaway PostgreSQL cluster at its default durability (fsync and
# synchronous_commit on: PG_DURABLE=1) and runs the scenarios, printing each figure
# beside the limits measured in the same run. The output is also kept in
# build-bench/bench-output.txt.
#
#   bash bench/run.sh                       the default scenarios (see --help)
#   BENCH_N=10000 bash bench/run.sh         a quicker run (outbound and inbound N)
#   bash bench/run.sh outbound --n 20000    arguments go to cmpp2-bench (see --help)
#   bash bench/run.sh outbound --links 1,2,4   outbound with 1, 2 and 4 connections
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD_DIR:-build-bench}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMPP2_TESTS=OFF -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$BUILD" -j2 --target cmpp2-bench cmpp2sp ismg-sim >/dev/null

ARGS=("$@")
if [ -n "${BENCH_N:-}" ]; then
  ARGS=(--n "$BENCH_N" --inbound-n "$BENCH_N" "${ARGS[@]}")
fi

{
  echo "cmpp2-bench $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
       "$(free -h | awk '/^Mem:/ {print $2}') memory; store files under ${TMPDIR:-/tmp}"
} | tee "$BUILD/bench-output.txt"
PG_DURABLE=1 bash scripts/with-postgres.sh "$BUILD/bench/cmpp2-bench" --bin "$BUILD" "${ARGS[@]+"${ARGS[@]}"}" \
  2>&1 | tee -a "$BUILD/bench-output.txt"
exit "${PIPESTATUS[0]}"
