#!/usr/bin/env bash
# Runs the viewer under a virtual display on a generated camera file and saves pictures of the
# real window (main window with the image, the Image menu, the save dialog, the JPEG options page,
# the colour adjustment dialog) as PNG files.
# Usage: tools/screenshots.sh [output-dir] [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:-$ROOT/build/screenshots}"
BUILD="${2:-$ROOT/build}"
BIN="$BUILD/bin"
if [ ! -x "$BIN/tarnwick-screenshots" ] || [ ! -x "$BIN/tk-mkdng" ]; then
  cmake --build "$BUILD" --target tarnwick-screenshots tk-mkdng
fi
mkdir -p "$OUT"
SAMPLE="$OUT/sample.dng"
"$BIN/tk-mkdng" "$SAMPLE" --size 1200x800 --preview 1600x1067 --thumb 160x120 >/dev/null
export XDG_RUNTIME_DIR="$(mktemp -d)"
export XDG_CONFIG_HOME="$(mktemp -d)"
trap 'rm -rf "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"' EXIT
xvfb-run -a -s "-screen 0 1400x900x24" "$BIN/tarnwick-screenshots" "$OUT" "$SAMPLE"
ls -l "$OUT"/*.png
