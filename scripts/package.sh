#!/usr/bin/env bash
# Builds the release preset (optimised, stripped, link-time optimisation) and
# makes both packages in build-release/packages/:
#   rilo-desktop_<version>_<debian arch>.deb
#   rilo-desktop-<version>-linux-<arch>.tar.gz   (the per-user archive)
# With --test, then checks them as the package test of `make test` does
# (tests/package/packages_test.sh, on a private virtual display).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
cmake --preset release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >/dev/null
ls -l "$build"/packages/*.deb "$build"/packages/*.tar.gz
if [ "${1:-}" = "--test" ]; then
  # shellcheck disable=SC1091
  source "$build/packaging/package-info.sh"
  IDENTIFIER=$IDENTIFIER exec bash tests/e2e/run-e2e.sh \
    bash tests/package/packages_test.sh "$build" . "$VERSION" "$build/packages"
fi
