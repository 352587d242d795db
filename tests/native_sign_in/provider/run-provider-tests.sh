#!/usr/bin/env bash
# Installs the pinned test identity provider (npm ci from package-lock.json)
# into a folder of the build, then runs a command in a private Secret
# Service session with RILO_PROVIDER_DIR naming that folder.
#
#   run-provider-tests.sh <install folder> COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
install_dir=$1
shift
mkdir -p "$install_dir"
{
  flock 9
  if ! cmp -s "$here/package-lock.json" "$install_dir/package-lock.json" ||
    [ ! -f "$install_dir/node_modules/oidc-provider/package.json" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$install_dir/"
    (cd "$install_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
  cp "$here/server.mjs" "$here/browser.mjs" "$install_dir/"
} 9>"$install_dir/.install.lock"
export RILO_PROVIDER_DIR="$install_dir"
exec bash "$repo/scripts/with-keyring.sh" "$@"
