# Helpers of the install and packaging tests (sourced by bash scripts).
#
# The desktop checks run on the private virtual display and session bus that
# tests/e2e/run-e2e.sh sets up; each start gets its own home folder.

: "${IDENTIFIER:?the application identifier (IDENTIFIER) is not set}"
PRODUCT_VERSION=${PRODUCT_VERSION:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step() { echo "== $*"; }

# Private per-user folders for one start: HOME and the XDG folders under $1.
private_home_env() {
  local home=$1
  mkdir -p "$home/data" "$home/cache" "$home/config"
  echo "HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config"
}

# Waits up to $2 seconds (default 30) for a visible window whose class is the
# identifier, owned by the process $1; prints its id.
wait_main_window() {
  local pid=$1 limit=${2:-30} xid
  for _ in $(seq $((limit * 10))); do
    for xid in $(xdotool search --onlyvisible --class "^${IDENTIFIER//./\\.}\$" 2>/dev/null); do
      if [ "$(xdotool getwindowname "$xid" 2>/dev/null)" = "Rilo" ]; then
        echo "$xid"
        return 0
      fi
    done
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# True once the window $1 shows more than a flat background (the page has
# painted), within $2 seconds.
wait_painted() {
  local xid=$1 limit=${2:-30} shot spread
  shot=$(mktemp --suffix=.png)
  for _ in $(seq $((limit * 2))); do
    eval "$(xdotool getwindowgeometry --shell "$xid")"
    if import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shot" 2>/dev/null; then
      spread=$(convert "$shot" -shave 20x20 -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
      if awk -v s="$spread" 'BEGIN { exit !(s > 0.001) }'; then
        rm -f "$shot"
        return 0
      fi
    fi
    sleep 0.5
  done
  rm -f "$shot"
  return 1
}

# Starts an installed rilo-desktop ($1) with a private home ($2) and checks
# what a person would see: it answers --version, its window appears with the
# application identifier as its class, the web client paints, a second start
# brings the minimized window back and ends at once, and SIGTERM ends it with
# status 0.
smoke_desktop() {
  local binary=$1 home=$2 env pid xid class second status
  env=$(private_home_env "$home")

  step "$binary --version"
  [ "$("$binary" --version)" = "Rilo ${PRODUCT_VERSION}" ] || fail "--version printed '$("$binary" --version)'"

  step "$binary starts"
  # shellcheck disable=SC2086
  env $env "$binary" >"$home/stdout" 2>"$home/stderr" &
  pid=$!
  xid=$(wait_main_window "$pid") || { cat "$home/stderr" >&2; fail "the main window did not appear"; }
  class=$(xprop -id "$xid" WM_CLASS)
  [ "$class" = "WM_CLASS(STRING) = \"$IDENTIFIER\", \"$IDENTIFIER\"" ] || fail "window class: $class"
  wait_painted "$xid" || fail "the page did not paint"

  step "a second start raises the window"
  xdotool windowminimize --sync "$xid"
  # shellcheck disable=SC2086
  second=$(env $env timeout 20 "$binary" 2>&1) || fail "the second start failed: $second"
  for _ in $(seq 100); do
    if xdotool search --onlyvisible --class "^${IDENTIFIER//./\\.}\$" 2>/dev/null | grep -qx "$xid" &&
      [ "$(xdotool getactivewindow 2>/dev/null)" = "$xid" ]; then
      break
    fi
    sleep 0.1
  done
  xdotool search --onlyvisible --class "^${IDENTIFIER//./\\.}\$" | grep -qx "$xid" ||
    fail "the minimized window did not come back"
  [ "$(xdotool getactivewindow)" = "$xid" ] || fail "the window that came back is not the active one"
  kill -0 "$pid" || fail "the first instance ended"

  step "SIGTERM ends it"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$home/stderr" >&2; fail "exit status $status after SIGTERM"; }
}

# Checks the program against the asset tables packed from the sources $2
# with the build's packer $3 (see shipped_binary_check.py).
check_shipped_binary() {
  local binary=$1 source=$2 packer=$3 work
  work=$(mktemp -d)
  "$packer" "$source/web" "$work/web.bin" "$work/web.cpp" >/dev/null
  "$packer" "$source/tests/e2e/client" "$work/test.bin" "$work/test.cpp" >/dev/null
  python3 "$(dirname "${BASH_SOURCE[0]}")/shipped_binary_check.py" "$binary" "$work/web.bin" "$work/test.bin" ||
    { rm -rf "$work"; fail "$binary is not fit to ship"; }
  rm -rf "$work"
}

# Validates the desktop entry and metainfo of an install tree's share/ ($1).
validate_desktop_files() {
  local share=$1
  desktop-file-validate "$share/applications/$IDENTIFIER.desktop" || fail "desktop-file-validate"
  appstreamcli validate --no-net --pedantic "$share/metainfo/$IDENTIFIER.metainfo.xml" ||
    fail "appstreamcli validate"
}
