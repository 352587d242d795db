#!/usr/bin/env bash
# `cmake --install` with a prefix and DESTDIR puts exactly the program's
# install tree there: the program, its desktop entry, metainfo, icons,
# licence files and manual page, and nothing of the packages' own extras
# (install.sh, the Debian changelog). The desktop entry and metainfo pass
# desktop-file-validate and appstreamcli; every icon has its size.
# usage: install_tree_test.sh BUILD_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step "cmake --install --prefix /opt/rilo with DESTDIR"
DESTDIR="$work/root" cmake --install "$build" --prefix /opt/rilo >"$work/install.log"
tree="$work/root/opt/rilo"
expected=(
  "bin/rilo-desktop"
  "share/applications/$IDENTIFIER.desktop"
  "share/doc/rilo-desktop/OFL-Inter.txt"
  "share/doc/rilo-desktop/copyright"
)
for size in 16 22 24 32 48 64 128 256 512; do expected+=("share/icons/hicolor/${size}x${size}/apps/$IDENTIFIER.png"); done
expected+=(
  "share/icons/hicolor/scalable/apps/$IDENTIFIER.svg"
  "share/man/man1/rilo-desktop.1.gz"
  "share/metainfo/$IDENTIFIER.metainfo.xml"
)
diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(cd "$tree" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) ||
  fail "the install tree differs (expected < > installed)"
[ -z "$(find "$work/root" -mindepth 1 -maxdepth 1 ! -name opt)" ] || fail "files outside the prefix"
[ -x "$tree/bin/rilo-desktop" ] || fail "the program is not executable"

step "desktop entry and metainfo"
validate_desktop_files "$tree/share"
entry="$tree/share/applications/$IDENTIFIER.desktop"
for line in "Name=Rilo" "Comment=Rilo desktop application" "Exec=rilo-desktop" "Icon=$IDENTIFIER" \
  "StartupWMClass=$IDENTIFIER" "Terminal=false" "X-GNOME-SingleWindow=true"; do
  grep -qx "$line" "$entry" || fail "the desktop entry lacks '$line'"
done
metainfo="$tree/share/metainfo/$IDENTIFIER.metainfo.xml"
python3 - "$metainfo" "$IDENTIFIER" "$version" <<'PY'
import sys, xml.etree.ElementTree as ET
path, identifier, version = sys.argv[1:]
root = ET.parse(path).getroot()
def text(tag): return (root.findtext(tag) or "").strip()
assert root.get("type") == "desktop-application", root.get("type")
assert text("id") == identifier, text("id")
assert text("name") == "Rilo" and text("summary") == "Rilo desktop application"
assert root.find("launchable").text == identifier + ".desktop"
assert [r.get("version") for r in root.iter("release")] == [version]
assert root.find("content_rating").get("type") == "oars-1.1"
assert text("metadata_license") and text("project_license")
assert root.find("screenshots/screenshot/image").text.startswith("https://")
PY

step "icons"
for size in 16 22 24 32 48 64 128 256 512; do
  png="$tree/share/icons/hicolor/${size}x${size}/apps/$IDENTIFIER.png"
  file "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png")"
done
gzip -t "$tree/share/man/man1/rilo-desktop.1.gz"
echo "PASS"
