#!/usr/bin/env bash
# Starts the desktop application (on a virtual display when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/run-desktop.sh "$@"
