#!/usr/bin/env bash
# Builds the engine, the module and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the C++ tests and the Python suites against
# that build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

PYTHON="${PYTHON:-python3}"
BUILD=build/asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSU_SANITIZE=ON \
  -DTAMSU_BUILD_TESTS=ON -DTAMSU_TEST_HOOKS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
  >/dev/null
cmake --build "$BUILD"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The engine's own tests run with leak detection; the embedded interpreter ("py."
# tests) and the Python suites keep interpreter objects alive until exit, so leak
# detection is off for them.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)" -E '^py\.'
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)" -R '^py\.'

# A package tree with the sanitized module, ahead of the installed one on the path.
SITE="$BUILD/site"
rm -rf "$SITE" && mkdir -p "$SITE/tamsu"
cp python/tamsu/*.py python/tamsu/*.pyi python/tamsu/py.typed "$SITE/tamsu/"
cp "$BUILD"/_kiln*.so "$SITE/tamsu/"
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  PYTHONPATH="$PWD/$SITE" TAMSU_EXPECT_MODULE="$PWD/$SITE/tamsu" \
  "$PYTHON" -m pytest tests/python -p no:cacheprovider "$@"
