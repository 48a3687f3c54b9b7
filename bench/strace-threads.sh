#!/usr/bin/env bash
# Sums up a BENCH_PROFILE=strace-threads run by thread and system call:
#   bash bench/strace-threads.sh DIR/<scenario> [ROWS]
# reads <scenario>.strace-threads (every call with its thread id) and
# <scenario>.threads (the thread names, read at the end of the run). With
# ROWS, each count is also given per row.
set -euo pipefail
BASE=$1
ROWS=${2:-0}
awk -v rows="$ROWS" '
  FNR == NR { name[$1] = $2; next }
  {
    call = $2; sub(/\(.*/, "", call)
    if (call !~ /^[a-z_0-9]+$/) next
    who = ($1 in name) ? name[$1] : "tid" $1
    n[who " " call]++
  }
  END {
    for (k in n) {
      split(k, a, " ")
      printf "%-10s %-18s %9d%s\n", a[1], a[2], n[k], (rows > 0 ? sprintf("  %8.3f a row", n[k] / rows) : "")
    }
  }' "$BASE.threads" "$BASE.strace-threads" | sort -k1,1 -k3,3nr
