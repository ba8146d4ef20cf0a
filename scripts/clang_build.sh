#!/usr/bin/env bash
# The one clang build (build/fuzz) that the fuzz targets, the C++ tests and a module
# share: every engine object with ASan+UBSan and libFuzzer's coverage hooks. Installs
# clang and libFuzzer when missing, configures, and builds the given targets (all by
# default).
#   scripts/clang_build.sh [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

TAMSU_APT_EXTRA="clang-14 libfuzzer-14-dev libclang-rt-14-dev" scripts/setup.sh --no-install >/dev/null

PYTHON="${PYTHON:-python3}"
BUILD=build/fuzz
# -O1 with line tables: fast enough to fuzz, stacks with lines, and a quarter quicker
# to compile than -O2 -g (the C++ tests themselves compile at -O0, see tests/cpp).
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DTAMSU_FUZZ=ON -DTAMSU_BUILD_PYTHON=ON -DTAMSU_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$BUILD" "${targets[@]}"
