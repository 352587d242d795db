#!/usr/bin/env bash
# Runs every benchmark of the build (build/bin/bench_*) and prints one table:
# each figure beside its floor or peer from the same interleaved run, the
# ratio and the goal; what else the benchmarks print follows as notes.
set -euo pipefail
cd "$(dirname "$0")/.."
# The large web app of the start-up row is built only for the benchmarks.
cmake --build build --target rilo-desktop-bench-large >/dev/null
status=0
rows=$(mktemp)
notes=$(mktemp)
trap 'rm -f "$rows" "$notes"' EXIT
for b in build/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "running ${b##*/}..." >&2
  "$b" > >(while IFS= read -r line; do
    case "$line" in
      row$'\t'*) printf '%s\n' "${line#row$'\t'}" >> "$rows" ;;
      *) printf '%s: %s\n' "${b##*/}" "$line" >> "$notes" ;;
    esac
  done) || status=1
done
wait
printf '%-44s %12s  %-34s %12s  %-6s %7s  %-8s %s\n' "" "figure" "floor or peer" "" "unit" "ratio" "goal" ""
while IFS=$'\t' read -r what figure peer_name peer unit ratio goal met; do
  printf '%-44s %12s  %-34s %12s  %-6s %7s  %-8s %s\n' "$what" "$figure" "$peer_name" "$peer" "$unit" "$ratio" \
    "$goal" "$met"
done < "$rows"
if [ -s "$notes" ]; then
  echo
  echo "notes:"
  cat "$notes"
fi
exit $status
