#!/usr/bin/env bash
# Runs every test of the build in ./build (unit, integration and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
exec ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
