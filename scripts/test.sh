#!/usr/bin/env bash
# Sets everything up, then runs every test: the Python suites (pytest) against the
# installed module, the C++ unit tests (CTest/GoogleTest) and the Python suites again
# against an ASan+UBSan build (scripts/sanitize.sh), and a short run of every fuzz
# target (scripts/fuzz.sh). Fails on any failure and when no test ran.
#
# TAMSU_TEST_QUICK=1 runs the C++ tests on an optimised build and the Python suites,
# without sanitizers or fuzzing (for quick local runs). pytest arguments apply to the
# first Python run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

PYTHON="${PYTHON:-python3}"
if [ "${TAMSU_TEST_QUICK:-0}" = 1 ]; then
  cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMSU_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
  cmake --build build/cpp
  ctest --test-dir build/cpp --output-on-failure --no-tests=error -j "$(nproc)"
fi

# pytest exits 5 when it collected nothing; that is a failure here too.
"$PYTHON" -m pytest tests/python "$@"

if [ "${TAMSU_TEST_QUICK:-0}" = 1 ]; then exit 0; fi
# The C++ tests run here, once, under the sanitizers.
scripts/sanitize.sh -q
# About 30 seconds of fuzzing in all: five seconds for each target.
scripts/fuzz.sh 5
