#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests (CTest/GoogleTest) on
# an optimised build and the Python suites (pytest). Fails on any failure and when no
# test ran; pytest arguments apply to the Python run.
#
# TAMSU_TEST_FULL=1 also runs the C++ tests and the Python suites against an
# ASan+UBSan build (scripts/sanitize.sh) and a short run of every fuzz target
# (scripts/fuzz.sh): about 30 minutes on a 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

PYTHON="${PYTHON:-python3}"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSU_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure --no-tests=error -j "$(nproc)"

# pytest exits 5 when it collected nothing; that is a failure here too.
"$PYTHON" -m pytest tests/python "$@"

if [ "${TAMSU_TEST_FULL:-0}" != 1 ]; then exit 0; fi
scripts/sanitize.sh -q
# About 30 seconds of fuzzing in all: five seconds for each target.
scripts/fuzz.sh 5
