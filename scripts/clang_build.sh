#!/usr/bin/env bash
# The one clang build (build/fuzz) that the fuzz targets, the C++ tests and a module
# share: every engine object with ASan+UBSan and libFuzzer's coverage hooks. Installs
# clang and libFuzzer when missing, configures, and builds the given targets (all by
# default).
#   scripts/clang_build.sh [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(clang-14 libfuzzer-14-dev libclang-rt-14-dev)
missing=()
for package in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
scripts/setup.sh --no-install >/dev/null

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
