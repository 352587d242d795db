#!/usr/bin/env bash
# Runs an end-to-end test binary on a private virtual display (Xvfb), with a
# window manager (openbox, so that windows can be focused and minimized) and
# a private session bus. Usage: run-e2e.sh <test binary> [arguments...]
set -euo pipefail
if [ -z "${RILO_E2E_SESSION:-}" ]; then
  export RILO_E2E_SESSION=1
  # Start the search for a free display at a random number, so that runs
  # started together do not race for the same one.
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi
export NO_AT_BRIDGE=1
# The window manager: openbox, so that windows can be focused and minimized.
# On a loaded machine it can take seconds to come up; the tests need it to
# advertise window activation, so wait for that (and start it again if it
# died) rather than for its first sign of life.
wm_log=$(mktemp)
wm=
start_wm() {
  openbox --sm-disable >>"$wm_log" 2>&1 &
  wm=$!
}
trap 'kill "$wm" 2>/dev/null || true; rm -f "$wm_log"' EXIT
start_wm
ready=
for _ in $(seq 600); do
  if xprop -root _NET_SUPPORTED 2>/dev/null | grep -q "_NET_ACTIVE_WINDOW"; then ready=1; break; fi
  if ! kill -0 "$wm" 2>/dev/null; then start_wm; fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "run-e2e.sh: the window manager did not come up in 30 s:" >&2
  cat "$wm_log" >&2
  exit 1
fi
"$@"
