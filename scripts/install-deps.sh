#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need, and
# the pinned npm packages of the web module's checks (tests/web, from its
# lock file). Idempotent: packages already present are left alone, and apt
# and npm are only consulted when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev
  libicu-dev libsodium-dev libsecret-1-dev libglib2.0-dev libgtk-3-dev
  libwebkit2gtk-4.1-dev libarchive-dev
  # tests and benchmarks
  libgtest-dev googletest
  clang-19 libclang-rt-19-dev
  # real services and a virtual display for tests and headless runs
  dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth xdotool imagemagick
  openbox x11-utils libglib2.0-bin
  at-spi2-core nodejs openssl curl ca-certificates python3 procps
  # install rules and packages: icons, validation of the desktop files, the
  # .deb's dependencies and checks
  librsvg2-bin desktop-file-utils appstream dpkg-dev lintian file
  # signs update archives in the updater tests
  minisign
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's own nodejs comes without npm; NodeSource's brings it along.
if ! command -v npm >/dev/null 2>&1 && ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'install ok installed'; then
  missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# TypeScript for the type check of web/api, exactly as the lock file pins it
# (npm comes with the nodejs package).
web_checks="$(cd "$(dirname "$0")/../tests/web" && pwd)"
pinned() { node -p "require('$web_checks/package-lock.json').packages['node_modules/typescript'].version"; }
installed() { node -p "require('$web_checks/node_modules/typescript/package.json').version" 2>/dev/null || true; }
if [ "$(installed)" != "$(pinned)" ]; then
  echo "install-deps: installing the npm packages of tests/web" >&2
  npm ci --prefix "$web_checks" --no-audit --no-fund --ignore-scripts >/dev/null
fi
