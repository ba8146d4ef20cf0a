#!/usr/bin/env bash
# Builds the engine, the module and the C++ tests with sanitizers and runs the tests
# against that build.
#   scripts/sanitize.sh [address] [pytest args]   ASan+UBSan: every C++ test and every
#                                                 Python suite
#   scripts/sanitize.sh thread [pytest args]      ThreadSanitizer: the C++ tests and the
#                                                 Python concurrency tests
#   scripts/sanitize.sh clang [pytest args]       ASan+UBSan in the clang build the fuzz
#                                                 targets share (scripts/clang_build.sh):
#                                                 every C++ test, and the Python suites
#                                                 given (none by default)
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=address
if [ "${1:-}" = "address" ] || [ "${1:-}" = "thread" ] || [ "${1:-}" = "clang" ]; then
  MODE="$1"
  shift
fi

if [ "$MODE" = "clang" ]; then
  scripts/clang_build.sh
  BUILD=build/fuzz
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)" -E '^py\.'
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)" -R '^py\.'
  if (($# == 0)); then exit 0; fi
  PYTHON="${PYTHON:-python3}"
  PYTHON_BIN="$("$PYTHON" -c 'import sys; print(sys.executable)')"
  SITE="$BUILD/site"
  rm -rf "$SITE" && mkdir -p "$SITE/tamsu"
  cp -r python/tamsu/. "$SITE/tamsu/"
  cp -r python/tamsu_py "$SITE/"
  cp "$BUILD"/_kiln*.so "$SITE/tamsu/"
  # The module leaves the sanitizer runtime to the executable; clang's shared one
  # (which also holds UBSan's handlers) is loaded into the interpreter first.
  LD_PRELOAD="$(clang++-14 -print-file-name=libclang_rt.asan-x86_64.so)" \
    PYTHONPATH="$PWD/$SITE" TAMSU_EXPECT_MODULE="$PWD/$SITE/tamsu" \
    "$PYTHON_BIN" -m pytest -p no:cacheprovider "$@"
  exit 0
fi

scripts/setup.sh

PYTHON="${PYTHON:-python3}"
# The interpreter itself, not a launcher script (a sanitizer runtime preloaded into a
# shell wrapper would run there first).
PYTHON_BIN="$("$PYTHON" -c 'import sys; print(sys.executable)')"
if [ "$MODE" = "thread" ]; then BUILD=build/tsan; else BUILD=build/asan; fi
# -O1: the sanitized suites run several times faster than at -O0, with usable stacks.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DTAMSU_SANITIZE="$MODE" \
  -DTAMSU_BUILD_TESTS=ON -DTAMSU_TEST_HOOKS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  >/dev/null
cmake --build "$BUILD"

# A package tree with the sanitized module, ahead of the installed one on the path.
SITE="$BUILD/site"
rm -rf "$SITE" && mkdir -p "$SITE/tamsu"
cp -r python/tamsu/. "$SITE/tamsu/"
cp -r python/tamsu_py "$SITE/"
cp "$BUILD"/_kiln*.so "$SITE/tamsu/"

if [ "$MODE" = "thread" ]; then
  # CPython and NumPy are not built with ThreadSanitizer; their known reports are
  # suppressed (tests/tsan.supp) so that what remains is the engine's.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
  ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)"
  # A report halts the process whose output pytest may be capturing: reports go to
  # files of their own (one per process) and are shown when the suite fails.
  rm -f "$BUILD"/tsan-report.*
  status=0
  TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$PWD/$BUILD/tsan-report" \
    LD_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
    PYTHONPATH="$PWD/$SITE" TAMSU_EXPECT_MODULE="$PWD/$SITE/tamsu" \
    "$PYTHON_BIN" -m pytest tests/python -p no:cacheprovider -m concurrency "$@" || status=$?
  if [ "$status" -ne 0 ]; then cat "$BUILD"/tsan-report.* 2>/dev/null || true; fi
  exit "$status"
fi

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The engine's own tests run with leak detection; the embedded interpreter ("py."
# tests) and the Python suites keep interpreter objects alive until exit, so leak
# detection is off for them.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)" -E '^py\.'
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)" -R '^py\.'
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  PYTHONPATH="$PWD/$SITE" TAMSU_EXPECT_MODULE="$PWD/$SITE/tamsu" \
  "$PYTHON_BIN" -m pytest tests/python -p no:cacheprovider "$@"
