#!/usr/bin/env bash
# Starts Rilo. Until the desktop window exists, runs the headless driver on
# a short demo script and shows what the application answers.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/bin/rilo-desktop ]; then
  exec bash scripts/run-desktop.sh "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cat <<'DEMO' | build/bin/rilo-headless --home "$home"
{"id": 1, "cmd": "native_window_visibility"}
{"id": 2, "cmd": "Finish_Quit"}
{"exit_request": true}
{"wait": true}
{"id": 3, "cmd": "finish_quit"}
DEMO
