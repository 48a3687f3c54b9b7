#!/usr/bin/env bash
# Soak run (not part of the test suite; loopback only, stops by itself):
# cmpp2sp against ismg-sim dropping the link every few seconds and writing
# every packet byte by byte, a queue of 2,000 rows with status reports, an MO
# flood, and the database taken away for a while (PostgreSQL: connections
# refused and every session ended; SQLite: an exclusive write lock held).
# Then checks that every row was sent at most 3 times and never more often
# than marked, that every DELIVER answered with Result 0 is stored once, and
# that both programs exited with 0. Exit code 0 when every check held.
#
#   bash scripts/soak.sh                  60 s of faults (+ up to 200 s settling)
#   SOAK_SECONDS=120 bash scripts/soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD_DIR:-build-bench}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMPP2_TESTS=OFF -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$BUILD" -j2 --target cmpp2-bench cmpp2sp ismg-sim >/dev/null

# Without the summary's "no" lines the run passed.
bash scripts/with-postgres.sh "$BUILD/bench/cmpp2-bench" --bin "$BUILD" \
  --soak-seconds "${SOAK_SECONDS:-60}" "$@" soak 2>&1 | tee "$BUILD/soak-output.txt"
[ "${PIPESTATUS[0]}" -eq 0 ] && ! grep -q '| \*\*no\*\* |$' "$BUILD/soak-output.txt"
