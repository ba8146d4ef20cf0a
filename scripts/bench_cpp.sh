#!/usr/bin/env bash
# Builds and runs the C++ micro-benchmarks (Release, one core).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSU_BUILD_BENCH=ON \
  -DTAMSU_BUILD_PYTHON=OFF >/dev/null
cmake --build build/bench
for bench in bench_packed_filter bench_vcf_tokens; do
  taskset -c 0 "build/bench/bench/cpp/$bench" --benchmark_min_time=1 "$@"
done
