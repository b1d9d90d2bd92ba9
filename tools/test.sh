#!/usr/bin/env bash
# The test command: installs what the build needs, builds, runs the test suite, then builds and
# runs it once more under AddressSanitizer + UndefinedBehaviorSanitizer, and last builds the
# libFuzzer targets with clang and runs each for a few seconds (TK_FUZZ_SECONDS, default 3).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${TK_JOBS:-$(nproc)}"
# Every independent reader the tests use is installed by setup.sh: a missing one is a failure.
export TK_REQUIRE_TOOLS=1

# TK_WERROR=OFF in the environment keeps warnings from failing the build (default: they do).
"$ROOT/tools/setup.sh" "$ROOT/build" -DTK_WERROR="${TK_WERROR:-ON}"
# Every tracked C++ file is formatted as the repository's .clang-format says.
git -C "$ROOT" ls-files -z '*.cpp' '*.h' | (cd "$ROOT" && xargs -0 clang-format --dry-run --Werror)
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"

"$ROOT/tools/setup.sh" "$ROOT/build-asan" -DTK_SANITIZE=ON -DTK_BUILD_BENCH=OFF \
  -DTK_WERROR="${TK_WERROR:-ON}"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS"

# Fuzz targets: only what they link (no window, no benchmarks, no test programs), each run briefly
# from its seeds and regression inputs, so that every target is proven to build and run.
FUZZ="$ROOT/build-fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTK_BUILD_FUZZ=ON -DTK_SANITIZE=ON -DTK_BUILD_GUI=OFF -DTK_BUILD_BENCH=OFF \
  -DTK_FUZZ_SECONDS="${TK_FUZZ_SECONDS:-3}"
cmake --build "$FUZZ" --target fuzz_all
ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
  ctest --test-dir "$FUZZ" --output-on-failure -j "$JOBS" -R '^fuzz_run_'
