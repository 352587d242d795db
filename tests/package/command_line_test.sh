#!/usr/bin/env bash
# Command-line manners, with the real programs: rilo-desktop knows --help and
# --version (answer on standard output, exit 0, start nothing) and refuses any
# other argument with exit status 2 before it starts; rilo-headless --help
# prints its usage and exits 0.
# usage: command_line_test.sh RILO_DESKTOP RILO_HEADLESS VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
desktop=$1
headless=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the program without a display, so that a start would fail on its own
# with status 1 and "could not start": every check below also shows that
# nothing was started.
run() {
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
}

step "--version"
run "$desktop" --version
[ "$status" -eq 0 ] || fail "--version: status $status"
[ "$(cat "$work/out")" = "Rilo $version" ] || fail "--version printed '$(cat "$work/out")'"
[ ! -s "$work/err" ] || fail "--version wrote to standard error: $(cat "$work/err")"

step "--help"
run "$desktop" --help
[ "$status" -eq 0 ] || fail "--help: status $status"
head -n 1 "$work/out" | grep -qx "Usage: rilo-desktop \[--help | --version\]" || fail "--help printed: $(cat "$work/out")"
grep -q -- "--version" "$work/out" || fail "--help does not name --version"
[ ! -s "$work/err" ] || fail "--help wrote to standard error"

step "unknown arguments"
for arg in --helpx -h --version=1 --identifier file:///tmp/x "" --; do
  run "$desktop" "$arg"
  [ "$status" -eq 2 ] || fail "argument '$arg': status $status"
  grep -qF "rilo-desktop: unknown argument \"$arg\"" "$work/err" || fail "argument '$arg': $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "argument '$arg' wrote to standard output"
done
# A known flag does not excuse an unknown one.
run "$desktop" --version --bogus
[ "$status" -eq 2 ] && grep -qF '"--bogus"' "$work/err" || fail "--version --bogus: status $status"

step "output that cannot be written is an error"
status=0
"$desktop" --version >/dev/full 2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "--version into a full device: status $status"

step "rilo-headless --help"
run "$headless" --help
[ "$status" -eq 0 ] || fail "rilo-headless --help: status $status"
grep -q "^usage: rilo-headless" "$work/out" || fail "rilo-headless --help printed: $(cat "$work/out")"
run "$headless" --bogus
[ "$status" -eq 2 ] || fail "rilo-headless --bogus: status $status"
grep -q "unknown option --bogus" "$work/err" || fail "rilo-headless --bogus: $(cat "$work/err")"
echo "PASS"
