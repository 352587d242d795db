#!/usr/bin/env bash
# Renders atmosphere.jpg, the page's background picture: a morning sky over
# layered hills, drawn here from scratch with ImageMagick 6 (no photograph or
# outside artwork goes into it). Run by hand when the picture should change;
# the build uses the committed file.
set -euo pipefail
cd "$(dirname "$0")"
IM=/usr/bin/convert
W=1600 H=1000
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Sky: cool blue above, warm light towards the horizon.
$IM -size ${W}x${H} gradient:'#b9cdf0'-'#fde8cf' "$tmp/sky.png"
# The sun's glow, low on the right.
$IM -size ${W}x${H} xc:none -fill 'rgba(255,244,214,0.95)' -draw "circle 1180,610 1180,520" \
    -blur 0x90 "$tmp/glow.png"
$IM -size ${W}x${H} xc:none -fill 'rgba(255,252,240,1)' -draw "circle 1180,610 1180,668" \
    -blur 0x6 "$tmp/sun.png"
# Thin clouds.
$IM -size ${W}x${H} xc:none -fill 'rgba(255,255,255,0.55)' \
    -draw "ellipse 360,250 260,26 0,360" -draw "ellipse 560,215 180,18 0,360" \
    -draw "ellipse 1050,300 300,22 0,360" -draw "ellipse 1360,260 150,14 0,360" \
    -blur 0x18 "$tmp/clouds.png"
# Three ranges of hills, lighter with distance.
$IM -size ${W}x${H} xc:none \
    -fill '#a9b9d8' -draw "path 'M 0,700 C 220,610 420,640 620,690 S 1000,600 1250,650 S 1500,640 1600,620 L 1600,1000 L 0,1000 Z'" \
    -fill '#8197c2' -draw "path 'M 0,790 C 260,700 520,760 760,800 S 1180,720 1600,760 L 1600,1000 L 0,1000 Z'" \
    -fill '#5b6f9c' -draw "path 'M 0,900 C 300,820 640,860 900,890 S 1350,830 1600,870 L 1600,1000 L 0,1000 Z'" \
    -blur 0x2 "$tmp/hills.png"
$IM "$tmp/sky.png" "$tmp/glow.png" -composite "$tmp/sun.png" -composite "$tmp/clouds.png" -composite \
    "$tmp/hills.png" -composite -attenuate 0.35 +noise Gaussian -blur 0x0.6 \
    -strip -sampling-factor 4:2:0 -interlace JPEG -quality 82 atmosphere.jpg
