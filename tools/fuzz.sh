#!/usr/bin/env bash
# Runs every libFuzzer target long, one after the other (one core each), from its seed corpus
# and regression inputs, and prints the executions and findings of each.
# Usage: tools/fuzz.sh [fuzz-build-dir] [seconds-per-target] [target-name...]
# The fuzz build (clang, libFuzzer, sanitizers) is configured when the folder has none:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTK_BUILD_FUZZ=ON -DTK_SANITIZE=ON \
#     -DTK_BUILD_GUI=OFF -DTK_BUILD_BENCH=OFF
# New corpus entries go to BUILD/fuzz-long/NAME/corpus, crashes to BUILD/fuzz-long/NAME/: copy a
# finding into tests/fuzz/regressions/NAME/ (named after what it breaks) once it is fixed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-fuzz}"
SECONDS_EACH="${2:-600}"
shift 2 || true
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTK_BUILD_FUZZ=ON -DTK_SANITIZE=ON -DTK_BUILD_GUI=OFF -DTK_BUILD_BENCH=OFF
fi
names=("$@")
if ((${#names[@]} == 0)); then
  # every target the build defines (one source can give several, as the raster readers do)
  cmake --build "$BUILD" --target fuzz_all
  for f in "$BUILD"/bin/fuzz_*; do
    [ -x "$f" ] && names+=("$(basename "$f" | sed 's/^fuzz_//')")
  done
else
  targets=()
  for n in "${names[@]}"; do targets+=("fuzz_$n"); done
  cmake --build "$BUILD" --target "${targets[@]}"
fi
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
printf '%-22s %12s %10s %s\n' target executions exec/s findings
for n in "${names[@]}"; do
  out="$BUILD/fuzz-long/$n"
  mkdir -p "$out/corpus"
  log="$out/run.log"
  # libFuzzer stops at a folder that does not exist: not every target has regression inputs
  inputs=("$out/corpus")
  for d in "$ROOT/tests/fuzz/corpus/$n" "$ROOT/tests/fuzz/regressions/$n"; do
    [ -d "$d" ] && inputs+=("$d")
  done
  set +e
  "$BUILD/bin/fuzz_$n" -max_total_time="$SECONDS_EACH" -rss_limit_mb=3072 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/" "${inputs[@]}" >"$log" 2>&1
  set -e
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  found="$(find "$out" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 \
    -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)"
  printf '%-22s %12s %10s %s\n' "$n" "${runs:-?}" "${rate:-?}" "$found"
done
