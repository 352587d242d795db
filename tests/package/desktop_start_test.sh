#!/usr/bin/env bash
# The built rilo-desktop as a person starts it, on the private display of
# run-e2e.sh:
#   - it starts, its window's class is the application identifier, a second
#     start raises the window, SIGTERM ends it (smoke_desktop);
#   - with no display it says why on standard error and exits 1;
#   - when the setup step fails (rilo-desktop-e2e under an identifier that has
#     no approved credential namespace), the reason is on standard error and in
#     an error dialog that is the program's only window (the main window that
#     setup made is gone), and the program ends with status 1 once it is
#     closed.
# usage: desktop_start_test.sh RILO_DESKTOP RILO_DESKTOP_E2E VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
desktop=$1
desktop_e2e=$2
PRODUCT_VERSION=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

smoke_desktop "$desktop" "$work/smoke"

step "no display"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" "$desktop" >"$work/out" 2>"$work/err" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "exit status $status without a display"
grep -q "^Rilo could not start: it cannot open a display" "$work/err" || { cat "$work/err" >&2; fail "no reason given"; }
[ ! -s "$work/out" ] || fail "unexpected output: $(cat "$work/out")"

step "the setup step fails: the reason on standard error and in a dialog"
mkdir -p "$work/failing"
# shellcheck disable=SC2046
env $(private_home_env "$work/failing") RILO_E2E_IDENTIFIER=unapproved.example.app \
  "$desktop_e2e" >"$work/failing/out" 2>"$work/failing/err" </dev/null &
pid=$!
# Setup made the main window before the check failed: the dialog is the
# window of dialog type, and it is the only one left.
dialog=""
for _ in $(seq 300); do
  for xid in $(xdotool search --onlyvisible --name '^Rilo$' 2>/dev/null); do
    if xprop -id "$xid" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG; then dialog=$xid; fi
  done
  [ -n "$dialog" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$dialog" ] || { cat "$work/failing/err" >&2; fail "no error dialog appeared"; }
grep -qx "Rilo could not start: This Rilo bundle has no approved credential namespace." "$work/failing/err" ||
  { cat "$work/failing/err" >&2; fail "the reason is not on standard error"; }
kill -0 "$pid" || fail "the program did not wait for the dialog"
sleep 1
windows=$(xdotool search --onlyvisible --class '^unapproved\.example\.app$' 2>/dev/null || true)
[ "$windows" = "$dialog" ] || fail "windows besides the dialog: $windows"
xdotool windowactivate --sync "$dialog" key --clearmodifiers Return
status=0
timeout 20 tail --pid="$pid" -f /dev/null || fail "the program did not end after the dialog was closed"
wait "$pid" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status after a failed setup"
echo "PASS"
