#!/usr/bin/env bash
# The two packages, made by CPack from a build, checked as a user would meet
# them (on the private display and session bus of run-e2e.sh):
#   .deb      its control fields (Depends from dpkg-shlibdeps, Recommends a
#             Secret Service), its contents, lintian; unpacked with
#             dpkg-deb -x into a temporary root (never installed on this
#             machine), its desktop files validated and its program started.
#   archive   its name and layout (one top folder, only files, folders and
#             links that stay inside); install.sh into a temporary home: the
#             versions folder, the `current` link, roll-back version kept and
#             older ones removed, the launcher and icons; the installed program
#             started, also through its launcher from a path that needs
#             quoting; re-install, uninstall.
# Both programs must be fit to ship (shipped_binary_check.py).
#
# usage: packages_test.sh BUILD_DIR SOURCE_DIR VERSION [PACKAGE_DIR]
#   Without PACKAGE_DIR, cpack makes the packages from BUILD_DIR into a
#   temporary folder; with it, the packages found there are checked.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(realpath "$1")
source_dir=$(realpath "$2")
PRODUCT_VERSION=$3
version=$3
packages=${4:-}
packer="$build/bin/rilo-asset-pack"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$packages" ]; then
  step "cpack"
  start=$SECONDS
  cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  echo "cpack took $((SECONDS - start)) s"
  packages="$work/cpack"
fi
deb="$packages/rilo-desktop_${version}_$(dpkg --print-architecture).deb"
case "$(uname -m)" in
  x86_64 | amd64) arch=x86_64 ;;
  aarch64 | arm64) arch=aarch64 ;;
  *) arch=$(uname -m) ;;
esac
archive="$packages/rilo-desktop-${version}-linux-${arch}.tar.gz"
[ -f "$deb" ] || fail "no $deb (found: $(ls "$packages"))"
[ -f "$archive" ] || fail "no $archive (found: $(ls "$packages"))"

# ---- .deb ---------------------------------------------------------------------

step "the .deb's control fields"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Installed-Size Section Description
[ "$(dpkg-deb -f "$deb" Package)" = rilo-desktop ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libssl3 libcurl4; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
grep -q "(>= " <<<"$depends" || fail "Depends carries no versions (not from dpkg-shlibdeps?): $depends"
[ "$(dpkg-deb -f "$deb" Recommends)" = "gnome-keyring | kwalletmanager" ] || fail "Recommends"
[ "$(dpkg-deb -f "$deb" Description | head -n 1)" = "Rilo desktop application" ] || fail "synopsis"

step "the .deb's contents"
expected=(
  "./usr/bin/rilo-desktop"
  "./usr/share/applications/$IDENTIFIER.desktop"
  "./usr/share/doc/rilo-desktop/OFL-Inter.txt"
  "./usr/share/doc/rilo-desktop/changelog.gz"
  "./usr/share/doc/rilo-desktop/copyright"
)
for size in 16 22 24 32 48 64 128 256 512; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/$IDENTIFIER.png"); done
expected+=(
  "./usr/share/icons/hicolor/scalable/apps/$IDENTIFIER.svg"
  "./usr/share/man/man1/rilo-desktop.1.gz"
  "./usr/share/metainfo/$IDENTIFIER.metainfo.xml"
)
diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) \
  <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort) ||
  fail "the .deb's files differ (expected < > packaged)"
[ -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Ev '^\./(control|md5sums)?$')" ] ||
  fail "maintainer scripts in the .deb: $(dpkg-deb --ctrl-tarfile "$deb" | tar -t)"

step "lintian"
# Every error or warning fails the test (the package needs no overrides);
# informational tags are shown.
start=$SECONDS
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" || fail "lintian"
echo "lintian took $((SECONDS - start)) s"

step "the .deb unpacked into a temporary root"
dpkg-deb -x "$deb" "$work/root"
validate_desktop_files "$work/root/usr/share"
file "$work/root/usr/bin/rilo-desktop" | grep -q ", stripped" || fail "the program is not stripped"
check_shipped_binary "$work/root/usr/bin/rilo-desktop" "$source_dir" "$packer"
smoke_desktop "$work/root/usr/bin/rilo-desktop" "$work/deb-home"

# ---- Archive ------------------------------------------------------------------

top="rilo-desktop-${version}"
step "the archive's layout"
tar -tvzf "$archive" >"$work/listing"
tar -tzf "$archive" | grep -v "^$top/" && fail "entries outside $top/"
# Only folders, regular files and symbolic links.
awk '{ print substr($1, 1, 1) }' "$work/listing" | grep -v '^[-dl]$' && fail "entries of another kind"
awk 'substr($1, 1, 1) == "l"' "$work/listing" | grep -E -- '-> (/|.*\.\./)' && fail "links that leave the tree"
expected=(
  "$top/bin/rilo-desktop"
  "$top/install.sh"
  "$top/share/applications/$IDENTIFIER.desktop"
  "$top/share/doc/rilo-desktop/OFL-Inter.txt"
  "$top/share/doc/rilo-desktop/copyright"
)
for size in 16 22 24 32 48 64 128 256 512; do expected+=("$top/share/icons/hicolor/${size}x${size}/apps/$IDENTIFIER.png"); done
expected+=(
  "$top/share/icons/hicolor/scalable/apps/$IDENTIFIER.svg"
  "$top/share/metainfo/$IDENTIFIER.metainfo.xml"
)
diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(tar -tzf "$archive" | grep -v '/$' | LC_ALL=C sort) ||
  fail "the archive's files differ (expected < > archived)"
mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
unpacked="$work/unpacked/$top"
[ -x "$unpacked/install.sh" ] && [ -x "$unpacked/bin/rilo-desktop" ] || fail "install.sh or the program is not executable"
file "$unpacked/bin/rilo-desktop" | grep -q ", stripped" || fail "the archived program is not stripped"

step "install.sh into a temporary home"
home="$work/home"
# shellcheck disable=SC2046
export $(private_home_env "$home")
root="$XDG_DATA_HOME/$IDENTIFIER"
# An earlier install with two versions: the current one is kept for roll-back,
# the older one goes.
mkdir -p "$root/versions/0.0.1/bin" "$root/versions/0.0.2/bin"
ln -s versions/0.0.2 "$root/current"
sh "$unpacked/install.sh" >"$work/install.out" || fail "install.sh failed: $(cat "$work/install.out")"
cat "$work/install.out"
[ "$(readlink "$root/current")" = "versions/$version" ] || fail "current -> $(readlink "$root/current")"
[ "$(ls "$root/versions")" = "$(printf '0.0.2\n%s' "$version")" ] || fail "versions: $(ls "$root/versions" | tr '\n' ' ')"
diff -r "$unpacked" "$root/versions/$version" || fail "the installed version differs from the archive"
launcher="$XDG_DATA_HOME/applications/$IDENTIFIER.desktop"
desktop-file-validate "$launcher" || fail "desktop-file-validate of the launcher"
grep -qx "Exec=$root/current/bin/rilo-desktop" "$launcher" || fail "launcher: $(grep ^Exec= "$launcher")"
for size in 16 22 24 32 48 64 128 256 512; do
  cmp "$unpacked/share/icons/hicolor/${size}x${size}/apps/$IDENTIFIER.png" \
    "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/$IDENTIFIER.png" || fail "icon ${size}x${size}"
done
cmp "$unpacked/share/icons/hicolor/scalable/apps/$IDENTIFIER.svg" \
  "$XDG_DATA_HOME/icons/hicolor/scalable/apps/$IDENTIFIER.svg" || fail "scalable icon"
check_shipped_binary "$root/current/bin/rilo-desktop" "$source_dir" "$packer"
smoke_desktop "$root/current/bin/rilo-desktop" "$home"
# The install folder is the program's data folder too.
[ -n "$(ls -A "$root" | grep -v '^\(versions\|current\)$')" ] || fail "the program kept no data in $root"

step "install.sh again from the installed copy keeps the roll-back version"
sh "$root/current/install.sh" >/dev/null || fail "re-install failed"
[ "$(readlink "$root/current")" = "versions/$version" ] || fail "current -> $(readlink "$root/current")"
[ "$(ls "$root/versions")" = "$(printf '0.0.2\n%s' "$version")" ] || fail "versions: $(ls "$root/versions" | tr '\n' ' ')"
[ -x "$root/current/bin/rilo-desktop" ] || fail "the program is gone after the re-install"
[ -z "$(ls -A "$root/versions" | grep '^\.')" ] || fail "temporary folders left: $(ls -A "$root/versions")"
[ ! -e "$root/.current.new.$$" ] && [ -z "$(find "$root" -maxdepth 1 -name '.current.new.*')" ] || fail "temporary link left"

step "uninstall keeps the data"
sh "$root/current/install.sh" --uninstall >"$work/uninstall.out" || fail "uninstall failed"
cat "$work/uninstall.out"
[ ! -e "$launcher" ] || fail "the launcher is still there"
[ -z "$(find "$XDG_DATA_HOME/icons" -name "$IDENTIFIER.*")" ] || fail "icons are still there"
[ ! -e "$root/current" ] && [ ! -e "$root/versions" ] || fail "the program is still there"
[ -d "$root" ] || fail "the data folder was removed"
grep -q "Your data stays in $root" "$work/uninstall.out" || fail "uninstall did not say where the data is"

step "install.sh refuses a tree without the program"
cp -R "$unpacked" "$work/broken"
rm "$work/broken/bin/rilo-desktop"
status=0
sh "$work/broken/install.sh" >/dev/null 2>"$work/broken.err" || status=$?
[ "$status" -eq 1 ] && grep -q "is missing" "$work/broken.err" || fail "a broken tree: status $status"
[ ! -e "$root/current" ] || fail "a broken tree was installed"

step "install.sh where the path needs quoting, started through its launcher"
odd="$work/odd home/data \"quoted\" \$dollar back\\slash \`tick\`"
mkdir -p "$odd"
XDG_DATA_HOME="$odd" sh "$unpacked/install.sh" >/dev/null || fail "install.sh into '$odd'"
odd_launcher="$odd/applications/$IDENTIFIER.desktop"
desktop-file-validate "$odd_launcher" || fail "desktop-file-validate of '$odd_launcher'"
# What the desktop does with the Exec line: gio launches the entry.
XDG_DATA_HOME="$odd" gio launch "$odd_launcher" >/dev/null 2>&1 &
xid=$(wait_main_window $$ 30) || fail "the program did not start through its launcher"
pid=$(xdotool getwindowpid "$xid")
[ "$(readlink "/proc/$pid/exe")" = "$odd/$IDENTIFIER/versions/$version/bin/rilo-desktop" ] ||
  fail "the launcher started $(readlink "/proc/$pid/exe")"
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the program did not end"
XDG_DATA_HOME="$odd" sh "$unpacked/install.sh" --uninstall >/dev/null
echo "PASS"
