#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan; scripts/clang_build.sh) and runs each
# for the given number of seconds (default 60) or ten million executions, whichever
# comes first, starting from the seeds in tests/fuzz/corpus/<target>/ and keeping what it finds in build/fuzz/corpus/<target>/. Prints the executions and the
# exit status of each target; exits non-zero on any crash, leak, timeout or UB report
# (the reproducer is then in build/fuzz/artifacts/).
#   scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${1:-60}"
shift || true

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
BUILD=build/fuzz
scripts/clang_build.sh "${targets[@]}"

# Each run's scratch files live in a directory of its own, so runs side by side never
# remove each other's.
SCRATCH="$(mktemp -d /dev/shm/tamsu-fuzz.XXXXXX)"
trap 'rm -rf "$SCRATCH"' EXIT
export TAMSU_FUZZ_SCRATCH="$SCRATCH"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan_fuzz.supp"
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
  runs=$(grep -aoE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  coverage=$(grep -aoE 'cov: [0-9]+' "$log" | tail -1 || true)
  printf '%-24s exit %d  executions %s  %s\n' "$target" "$code" "$runs" "$coverage"
  if [ "$code" -ne 0 ]; then
    status=1
    grep -aE 'ERROR|SUMMARY|runtime error|internal error|Test unit written' "$log" | head -5 | sed 's/^/    /'
  fi
done
exit "$status"
