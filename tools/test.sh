#!/usr/bin/env bash
# The test command: installs what the build needs, builds, runs the test suite, then builds and
# runs it once more under AddressSanitizer + UndefinedBehaviorSanitizer.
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
