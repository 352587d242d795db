#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its ratios against the floor.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for b in build/bin/bench_* build/bench_*; do
  [ -x "$b" ] || continue
  echo "== ${b##*/}"
  "$b" || status=1
done
exit $status
