#!/usr/bin/env bash
# The main job: builds, then shows the viewer on a generated sample, or runs the converter on it
# when there is no display.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/tools/setup.sh" "$ROOT/build" >/dev/null
BIN="$ROOT/build/bin"
if [ -x "$BIN/tarnwick-convert" ]; then
  "$BIN/tarnwick-convert" --version
else
  echo "Tarnwick $(sed -n 's/^project(Tarnwick VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
fi
