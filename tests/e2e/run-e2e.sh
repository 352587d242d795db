#!/usr/bin/env bash
# Runs an end-to-end test binary on a private virtual display (Xvfb), with a
# window manager (openbox, so that windows can be focused and minimized) and
# a private session bus. Usage: run-e2e.sh <test binary> [arguments...]
set -euo pipefail
if [ -z "${RILO_E2E_SESSION:-}" ]; then
  export RILO_E2E_SESSION=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi
export NO_AT_BRIDGE=1
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then break; fi
  sleep 0.05
done
"$@"
