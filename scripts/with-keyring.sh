#!/usr/bin/env bash
# with-keyring.sh: runs a command inside a private Secret Service session.
#
#   scripts/with-keyring.sh [--bus-only] [--] COMMAND [ARGS...]
#
# What it sets up, all under one fresh temporary folder that is removed at
# the end:
#   1. A private D-Bus session bus (dbus-daemon with its own configuration: no
#      service directories, so nothing is ever auto-started on it, and no
#      desktop session's bus is touched).
#   2. gnome-keyring-daemon with only the "secrets" component, its own HOME,
#      XDG_DATA_HOME, XDG_RUNTIME_DIR and control folder, no DISPLAY or
#      WAYLAND_DISPLAY (so it can never block on an unlock prompt). It creates
#      and unlocks a "login" keyring with a random non-empty password given on
#      standard input; the login keyring is the default collection.
#   3. It waits until org.freedesktop.secrets is owned on the private bus and
#      the "default" alias names a collection, then runs COMMAND.
#
# With --bus-only, step 2 is skipped: COMMAND sees a working bus on which no
# Secret Service runs and none can be started (the "no service" case).
#
# COMMAND inherits the caller's environment (DISPLAY included, so a GUI test
# under Xvfb can also use the keyring) plus:
#   DBUS_SESSION_BUS_ADDRESS  the private bus
#   RILO_KEYRING_SESSION      "running", or "bus-only" with --bus-only
#
# Exit status: COMMAND's; 125 when the session could not be set up (the
# daemons' output is then shown on standard error). Everything started here
# is stopped on exit, also on SIGINT and SIGTERM. Sessions are independent, so
# tests may run several of these side by side.
#
# Example (ctest):
#   add_test(NAME keyring COMMAND bash scripts/with-keyring.sh $<TARGET_FILE:test_x>)
set -uo pipefail
[ -n "${RILO_KEYRING_TRACE:-}" ] && { PS4='+ $(date +%S.%N | cut -c1-6) '; set -x; }

bus_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bus-only) bus_only=1; shift ;;
    --) shift; break ;;
    -*) echo "with-keyring: unknown option $1" >&2; exit 125 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: with-keyring.sh [--bus-only] [--] COMMAND [ARGS...]" >&2
  exit 125
fi

for tool in dbus-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "with-keyring: $tool is not installed" >&2; exit 125; }
done
if [ $bus_only -eq 0 ] && ! command -v gnome-keyring-daemon >/dev/null; then
  echo "with-keyring: gnome-keyring-daemon is not installed" >&2
  exit 125
fi

exec 3<&0
timeout_s=${RILO_KEYRING_TIMEOUT:-30}
root=$(mktemp -d /tmp/rilo-keyring-XXXXXX) || exit 125
chmod 700 "$root"
bus_pid=""
keyring_pid=""
child_pid=""

stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 40); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  stop_process "$keyring_pid"
  stop_process "$bus_pid"
  rm -rf "$root"
}
on_signal() {
  [ -n "$child_pid" ] && kill -TERM "$child_pid" 2>/dev/null
  wait "$child_pid" 2>/dev/null
  exit 130
}
trap cleanup EXIT
trap on_signal INT TERM

give_up() {
  echo "with-keyring: $1" >&2
  for f in "$root"/bus.err "$root"/keyring.out "$root"/keyring.err; do
    [ -s "$f" ] && sed 's/^/  | /' "$f" >&2
  done
  exit 125
}

mkdir -m 700 "$root/bus" "$root/home" "$root/data" "$root/runtime" "$root/control"
cat >"$root/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# --fork: the daemon prints its address and pid, then the parent returns.
bus_info=$(dbus-daemon --config-file="$root/bus.conf" --fork --print-address=1 --print-pid=1 2>"$root/bus.err") ||
  give_up "the private D-Bus session could not be started"
address=$(printf '%s\n' "$bus_info" | sed -n 1p)
bus_pid=$(printf '%s\n' "$bus_info" | sed -n 2p)
[ -n "$address" ] && [ -n "$bus_pid" ] || give_up "dbus-daemon did not report its address"

bus_call() {
  timeout 5 dbus-send --bus="$address" --print-reply "$@" 2>/dev/null
}

if [ $bus_only -eq 0 ]; then
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s' "$password" | env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL \
    HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/home/.config" \
    XDG_CACHE_HOME="$root/home/.cache" XDG_RUNTIME_DIR="$root/runtime" \
    DBUS_SESSION_BUS_ADDRESS="$address" \
    gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$root/control" \
    >"$root/keyring.out" 2>"$root/keyring.err" &
  keyring_pid=$!
  unset password

  deadline=$((SECONDS + timeout_s))
  ready=0
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$keyring_pid" 2>/dev/null || give_up "gnome-keyring-daemon stopped during start-up"
    if bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets | grep -q 'boolean true'; then
      alias=$(bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default)
      if printf '%s' "$alias" | grep -q 'object path "/org/freedesktop/secrets/collection/'; then
        ready=1
        break
      fi
    fi
    sleep 0.1
  done
  [ $ready -eq 1 ] || give_up "org.freedesktop.secrets did not appear on the private bus within ${timeout_s}s"
  session_kind=running
else
  session_kind=bus-only
fi

# A background job would read /dev/null; hand COMMAND our standard input.
DBUS_SESSION_BUS_ADDRESS="$address" RILO_KEYRING_SESSION="$session_kind" "$@" <&3 &
child_pid=$!
wait "$child_pid"
status=$?
child_pid=""
exit $status
