#!/usr/bin/env bash
# Renders packaging/quorvel.svg into the PNG sizes that Linux desktops and the
# window use (packaging/icons/) and the Windows icon with its sizes
# (packaging/quorvel.ico). The results are kept in the repository; run this after
# editing the SVG. Usage: bash scripts/make-icons.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh icons

sizes=(16 24 32 48 64 128 256)
for n in "${sizes[@]}"; do
  rsvg-convert -w "$n" -h "$n" packaging/quorvel.svg -o "packaging/icons/quorvel-$n.png"
done
# Windows wants 16 to 48 as bitmaps and 256 stored as PNG.
icotool -c -o packaging/quorvel.ico \
  packaging/icons/quorvel-{16,24,32,48,64}.png -r packaging/icons/quorvel-256.png
