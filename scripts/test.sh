#!/usr/bin/env bash
# Sets everything up, then runs every test: the repaired wheel in a new venv
# (scripts/build_wheel.sh, scripts/check_wheel.sh; the build is the installed one's, so
# this adds about half a minute); the Python suites (pytest) against the installed
# optimised module (sgkit's flows also in sgkit's own environment,
# build/venv-sgkit); every C++ unit test, and the Python suites that feed the engine
# broken input, against one ASan+UBSan clang build (scripts/sanitize.sh clang);
# then a short run of every fuzz target from that same build (scripts/fuzz.sh). Fails
# on any failure and when no test ran; pytest arguments apply to the first Python run.
#
# TAMSU_TEST_QUICK=1: the C++ tests on an optimised build and the Python suites only.
# TAMSU_TEST_FULL=1: also every Python suite under the gcc ASan+UBSan build
# (scripts/sanitize.sh; about 15 more minutes on a 2-core machine).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# Every quoted include resolves to one file; no format folder reaches the dispatch or
# another format.
python3 scripts/check_includes.py
scripts/build_wheel.sh >/dev/null
scripts/check_wheel.sh

PYTHON="${PYTHON:-python3}"
if [ "${TAMSU_TEST_QUICK:-0}" = 1 ]; then
  cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAMSU_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
  cmake --build build/cpp
  ctest --test-dir build/cpp --output-on-failure --no-tests=error -j "$(nproc)"
fi

# pytest exits 5 when it collected nothing; that is a failure here too.
"$PYTHON" -m pytest tests/python "$@"
# sgkit's flows, and the Zarr stores under zarr 2, in sgkit's environment (setup.sh).
build/venv-sgkit/bin/python -m pytest tests/python/layer/test_layer_sgkit.py tests/python/layer/test_layer_zarr.py

if [ "${TAMSU_TEST_QUICK:-0}" = 1 ]; then exit 0; fi
scripts/sanitize.sh clang -q tests/python/*/test_*bad_input.py tests/python/plink1/test_binding.py \
  tests/python/hardening/test_findings.py tests/python/hardening/test_first_use.py \
  tests/python/hardening/test_interrupt.py
# About 30 seconds of fuzzing in all: five seconds for each target.
scripts/fuzz.sh 5
if [ "${TAMSU_TEST_FULL:-0}" = 1 ]; then scripts/sanitize.sh -q; fi
