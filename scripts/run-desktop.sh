#!/usr/bin/env bash
# Starts the desktop application (build/bin/rilo-desktop).
#
# With a display, it simply runs. Without one (a server, a container), it
# starts a virtual display with a window manager and a private session bus,
# runs the application there, saves a screenshot of the main window to the
# file it names once the page has loaded, and keeps running until
# interrupted (Ctrl+C), which ends the application as Ctrl+Q does.
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/bin/rilo-desktop

if [ -z "${RILO_RUN_VIRTUAL_DISPLAY:-}" ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$app" "$@"
  fi
  export RILO_RUN_VIRTUAL_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
fi

screenshot="${RILO_SCREENSHOT:-$PWD/build/rilo-main-window.png}"
export NO_AT_BRIDGE=1
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
"$app" "$@" &
app_pid=$!
stop() {
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
}
trap stop INT TERM
trap 'kill "$wm" 2>/dev/null || true' EXIT

echo "rilo-desktop is running on virtual display $DISPLAY (pid $app_pid)."
# Wait for the main window, then give the page a moment to paint.
xid=""
for _ in $(seq 200); do
  xid=$(xdotool search --onlyvisible --name '^Rilo$' 2>/dev/null | head -n 1 || true)
  [ -n "$xid" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$xid" ]; then
  # The web view draws through the compositor path, which a capture of the
  # window alone misses: crop the screen to the window instead. Retry until
  # the page has painted something besides its background.
  for _ in $(seq 40); do
    eval "$(xdotool getwindowgeometry --shell "$xid")"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$screenshot"
    spread=$(convert "$screenshot" -shave 20x20 -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
    if awk -v s="$spread" 'BEGIN { exit !(s > 0.001) }'; then break; fi
    sleep 0.5
  done
  echo "Screenshot of the main window: $screenshot"
else
  echo "The main window did not appear." >&2
fi
echo "Press Ctrl+C to quit."
status=0
wait "$app_pid" || status=$?
exit "$status"
