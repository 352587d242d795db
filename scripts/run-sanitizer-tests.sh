#!/usr/bin/env bash
# run-sanitizer-tests.sh: builds the sanitizer presets and runs every unit and
# headless test of each (the desktop GUI, its end-to-end tests, the fuzz
# targets and the benchmarks are left out of these builds).
#
#   scripts/run-sanitizer-tests.sh [PRESET...]     (default: asan tsan)
#
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer)
#   tsan  ThreadSanitizer
#
# Every process a test starts (rilo-headless, helpers) inherits the options,
# and all of them write their reports to build-<preset>/sanitizer-reports: a
# report from any process fails the run, also from a child whose test did
# not look at how it ended. Suppressions, each with its reason, are in
# scripts/sanitizers/. RILO_WERROR=ON makes warnings errors (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(asan tsan)
jobs=$(nproc)

status=0
for preset in "${presets[@]}"; do
  dir=$root/build-$preset
  echo "== $preset: build" >&2
  SECONDS=0
  cmake --preset "$preset" -DRILO_WERROR="${RILO_WERROR:-OFF}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $preset: built in ${SECONDS}s" >&2

  reports=$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  log="log_path=$reports/report"
  SECONDS=0
  ASAN_OPTIONS="$log:detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
    LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="$log:print_stacktrace=1:halt_on_error=1" \
    TSAN_OPTIONS="$log:halt_on_error=0:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 || status=1
  echo "== $preset: tests ran in ${SECONDS}s" >&2

  shopt -s nullglob
  found=("$reports"/report*)
  shopt -u nullglob
  if [ ${#found[@]} -gt 0 ]; then
    echo "== $preset: sanitizer reports" >&2
    for report in "${found[@]}"; do
      echo "-- $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
done
exit $status
