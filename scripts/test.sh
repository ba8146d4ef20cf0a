#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests (CTest/GoogleTest)
# and the Python suites (pytest). Fails on any failure and when no test ran.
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
