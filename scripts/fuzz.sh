#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan+UBSan) and runs each for the given number
# of seconds (default 60) or ten million executions, whichever comes first, starting from the seeds in tests/fuzz/corpus/<target>/ and
# keeping what it finds in build/fuzz/corpus/<target>/. Prints the executions and the
# exit status of each target; exits non-zero on any crash, leak, timeout or UB report
# (the reproducer is then in build/fuzz/artifacts/).
#   scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${1:-60}"
shift || true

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

BUILD=build/fuzz
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMSU_FUZZ=ON -DTAMSU_BUILD_PYTHON=OFF -DTAMSU_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

# Each run's scratch files live in a directory of its own, so runs side by side never
# remove each other's.
SCRATCH="$(mktemp -d /dev/shm/tamsu-fuzz.XXXXXX)"
trap 'rm -rf "$SCRATCH"' EXIT
export TAMSU_FUZZ_SCRATCH="$SCRATCH"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$BUILD/artifacts"
status=0
for target in "${targets[@]}"; do
  work="$BUILD/corpus/$target"
  seeds="tests/fuzz/corpus/$target"
  mkdir -p "$work" "$seeds"
  dictionary=()
  if [ -f "tests/fuzz/$target.dict" ]; then dictionary=(-dict="tests/fuzz/$target.dict"); fi
  log="$BUILD/$target.log"
  set +e
  "$BUILD/tests/fuzz/$target" "$work" "$seeds" "${dictionary[@]}" -max_total_time="$SECONDS_EACH" -runs=10000000 \
    -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$target-" >"$log" 2>&1
  code=$?
  set -e
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  coverage=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 || true)
  printf '%-24s exit %d  executions %s  %s\n' "$target" "$code" "$runs" "$coverage"
  if [ "$code" -ne 0 ]; then
    status=1
    grep -E 'ERROR|SUMMARY|runtime error|internal error|Test unit written' "$log" | head -5 | sed 's/^/    /'
  fi
done
exit "$status"
