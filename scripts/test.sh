#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests (CTest/GoogleTest),
# the Python suites (pytest), the same suites against an ASan+UBSan build
# (scripts/sanitize.sh) and a short run of every fuzz target (scripts/fuzz.sh).
# Fails on any failure and when no test ran. TAMSU_TEST_QUICK=1 stops after the
# ordinary suites (for quick local runs); pytest arguments apply to those.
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

if [ "${TAMSU_TEST_QUICK:-0}" = 1 ]; then exit 0; fi
scripts/sanitize.sh -q
# About 30 seconds of fuzzing in all: five seconds for each target.
scripts/fuzz.sh 5
