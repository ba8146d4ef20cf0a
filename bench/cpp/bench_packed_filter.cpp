// Genotype-stage filtering of packed hard calls: a maf plan over 100,000 samples, with
// every sample and with half of them selected. Bytes processed are the packed calls of
// the variant (two bits per source sample).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "io/hardcall/counts.hpp"
#include "core/filter/ir.hpp"

namespace tamsu {
namespace {

// Each variant's payload is (100000 + 3) / 4 = 25000 bytes.
constexpr std::uint64_t kSamples = 100000;

PackedHardcalls random_calls(std::uint64_t samples) {
  // A fixed seed, so every run and all three benchmarks filter identical calls.
  std::mt19937_64 rng(42);
  // Four two-bit calls per byte, rounded up.
  std::vector<std::uint8_t> bytes((samples + 3) / 4);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  PackedHardcalls calls;
  calls.load_payload(bytes, samples);
  return calls;
}

filter::VariantFilter maf_filter() {
  auto compiled = filter::VariantFilter::from_json_value(
      filter::Json::parse(R"({"op":"predicate","name":"maf","params":{"min":0.01}})"));
  // value() on a failed compile throws InternalPanic, so a bad filter JSON stops the benchmark
  // instead of timing nothing.
  return std::move(compiled).value();
}

void run(benchmark::State& state, const std::vector<std::uint64_t>& selected, bool all_samples) {
  // Calls, filter and plan are built before the timed loop, so only evaluation is measured.
  const PackedHardcalls calls = random_calls(kSamples);
  const filter::VariantFilter filter = maf_filter();
  // `plan` refers into `filter`, which must stay alive for the whole loop.
  const filter::GenotypeFilterPlan& plan = filter.genotype_filter_plan();
  for (auto _ : state) {
    auto outcome = evaluate_packed_hardcall_filter<filter::VariantRecordView>(
        calls, selected, all_samples, plan, filter, nullptr, false);
    benchmark::DoNotOptimize(outcome);
  }
  // Throughput counts the packed words of the variant once per iteration, whatever the selection.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(calls.words.size() * sizeof(std::uint64_t)));
  state.counters["samples"] = static_cast<double>(kSamples);
}

// An empty keep list with `all_samples` set takes every sample.
void BM_PackedMafAllSamples(benchmark::State& state) { run(state, {}, true); }

void BM_PackedMafHalfSelected(benchmark::State& state) {
  std::vector<std::uint64_t> selected;
  // The even source indices, ascending: 50000 of the 100000 samples.
  for (std::uint64_t s = 0; s < kSamples; s += 2) selected.push_back(s);
  run(state, selected, false);
}

// The same keep list as a mask built once, as the readers do.
void BM_PackedMafHalfSelectedMask(benchmark::State& state) {
  std::vector<std::uint64_t> selected;
  for (std::uint64_t s = 0; s < kSamples; s += 2) selected.push_back(s);
  // value() aborts the benchmark if the mask cannot be built.
  const SelectionMask mask = make_selection_mask(selected, kSamples).value();
  const PackedHardcalls calls = random_calls(kSamples);
  const filter::VariantFilter filter = maf_filter();
  for (auto _ : state) {
    // Unlike run(), the plan is fetched from the filter inside the loop each iteration.
    auto outcome = evaluate_masked_hardcall_filter<filter::VariantRecordView>(
        calls, mask, filter.genotype_filter_plan(), filter, nullptr, false);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(calls.words.size() * sizeof(std::uint64_t)));
}

BENCHMARK(BM_PackedMafAllSamples);
BENCHMARK(BM_PackedMafHalfSelected);
BENCHMARK(BM_PackedMafHalfSelectedMask);

}  // namespace
}  // namespace tamsu
