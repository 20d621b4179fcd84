#!/usr/bin/env bash
# Remakes packaging/windows/pelcorpanel.ico (the program's icon on Windows: 16, 32, 48 and 256
# pixels) from packaging/pelcorpanel.svg. The icon is kept in the tree, so a build needs neither
# tool; run this after changing the SVG. Needs rsvg-convert (librsvg2-bin) and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pngs=()
for s in 16 32 48 256; do
  rsvg-convert -w "$s" -h "$s" packaging/pelcorpanel.svg -o "$work/$s.png"
  pngs+=("$work/$s.png")
done
convert "${pngs[@]}" packaging/windows/pelcorpanel.ico
identify packaging/windows/pelcorpanel.ico
