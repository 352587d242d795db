#!/usr/bin/env bash
# Runs every benchmark of the build (build/bin/bench_*); each prints its
# figures beside their floors and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
# The large web app of the start-up row is built only for the benchmarks.
cmake --build build --target rilo-desktop-bench-large >/dev/null
status=0
for b in build/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== ${b##*/}"
  "$b" || status=1
done
exit $status
