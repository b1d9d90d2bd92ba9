#!/usr/bin/env bash
# The main job: builds, then shows the viewer on a generated sample, or runs the converter on it
# when there is no display.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/tools/setup.sh" "$ROOT/build" >/dev/null
BIN="$ROOT/build/bin"
OUT="${TK_MAIN_OUT:-$ROOT/build/main-sample}"
mkdir -p "$OUT"
# A synthetic camera file: 1200x800 Bayer sensor, a 1600x1067 embedded preview, EXIF thumbnail.
"$BIN/tk-mkdng" "$OUT/sample.dng" --size 1200x800 --preview 1600x1067 --thumb 160x120
# With a display, the main command is the viewer itself, opened on the sample.
if [ -n "${DISPLAY:-}" ] && [ -x "$BIN/tarnwick" ]; then
  exec "$BIN/tarnwick" "$OUT/sample.dng"
fi
"$BIN/tarnwick-convert" --version
"$BIN/tarnwick-convert" --info "$OUT/sample.dng"
"$BIN/tarnwick-convert" --camera-wb "$OUT/sample.dng" "$OUT/sample.jpg"
"$BIN/tarnwick-convert" "$OUT/sample.dng" "$OUT/sample.png"
ls -l "$OUT"
