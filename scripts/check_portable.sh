#!/usr/bin/env bash
# Checks the code paths of machines other than x86-64:
#  1. builds the engine here without its x86-64 vector paths and runs the C++ tests, so
#     the scalar paths every other machine uses are tested;
#  2. compiles every engine source for aarch64 with the cross compiler (syntax and
#     types only: the system libraries' headers are shared), so nothing x86-only is left
#     unguarded.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

PYTHON="${PYTHON:-python3}"
BUILD=build/scalar
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSU_SCALAR_ONLY=ON \
  -DTAMSU_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)" -E '^py\.'

CROSS=aarch64-linux-gnu-g++
if ! command -v "$CROSS" >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    g++-aarch64-linux-gnu >/dev/null
fi
status=0
for source in core/src/*.cpp core/src/filter/*.cpp $(find io/src -name '*.cpp'); do
  if ! "$CROSS" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$BUILD/include" \
      -idirafter /usr/include -idirafter /usr/include/x86_64-linux-gnu "$source"; then
    echo "check_portable: $source does not compile for aarch64" >&2
    status=1
  fi
done
if [ "$status" -eq 0 ]; then echo "check_portable: every engine source compiles for aarch64"; fi
exit "$status"
