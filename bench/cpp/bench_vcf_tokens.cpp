// Text VCF sample columns: FORMAT/DS and GT decoding of one record of 2,000 samples for
// every sample, with the token mix of a plink2 dosage export (GT:DS, DS written for every
// call: hard-called dosages as one digit, a quarter as decimals of 3 to 7 bytes, a few
// missing), and haploid calls mixed in. Bytes processed are the sample text's.
#include <benchmark/benchmark.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

constexpr std::uint64_t kSamples = 2000;

// `haploid_percent` of the columns are haploid calls ("1:1"), as on chromosome X.
std::string random_gt_ds_text(std::uint64_t samples, std::uint64_t seed,
                              std::uint64_t haploid_percent = 0) {
  std::mt19937_64 rng(seed);
  std::string text = "GT:DS";
  for (std::uint64_t s = 0; s < samples; ++s) {
    const std::uint64_t draw = rng() % 100;
    text += '\t';
    if (rng() % 100 < haploid_percent) {
      const int call = static_cast<int>(rng() % 2);
      text += call == 0 ? "0:0" : "1:1";
    } else if (draw < 5) {
      text += "./.:.";
    } else if (draw < 75) {
      const int call = static_cast<int>(rng() % 3);
      text += call == 0 ? "0/0:0" : call == 1 ? "0/1:1" : "1/1:2";
    } else {
      const int digits = 1 + static_cast<int>(rng() % 5);
      std::string fraction;
      for (int d = 0; d < digits; ++d) fraction += static_cast<char>('0' + rng() % 10);
      text += "./.:" + std::to_string(rng() % 2) + "." + fraction;
    }
  }
  return text;
}

struct RecordFixture {
  std::string line_text;
  TextVcfRecord record;
  std::vector<std::uint64_t> selected;

  explicit RecordFixture(std::uint64_t seed, std::uint64_t haploid_percent = 0)
      : line_text(random_gt_ds_text(kSamples, seed, haploid_percent)) {
    record.chrom = "1";
    record.pos = "1";
    record.id = "snp0";
    record.ref = "A";
    record.alt = "C";
    record.sample_text = line_text;
    selected.resize(kSamples);
    std::iota(selected.begin(), selected.end(), std::uint64_t{0});
  }
};

void set_throughput(benchmark::State& state, const RecordFixture& fixture) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fixture.line_text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kSamples));
}

void BM_DosageEverySample(benchmark::State& state) {
  const RecordFixture fixture(1, static_cast<std::uint64_t>(state.range(0)));
  std::vector<float> out(kSamples);
  DsDecodeBuffers buffers;
  for (auto _ : state) {
    Status status = decode_ds_record_into("bench", fixture.record, fixture.selected, out.data(), buffers);
    if (!status.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_throughput(state, fixture);
}
// Diploid calls only, a haploid call in ten columns, half the columns haploid.
BENCHMARK(BM_DosageEverySample)->Arg(0)->Arg(10)->Arg(50);

void BM_HardCallsEverySample(benchmark::State& state) {
  const RecordFixture fixture(1);
  std::vector<float> out(kSamples);
  GtDecodeBuffers buffers;
  for (auto _ : state) {
    Status status = decode_gt_record_into("bench", fixture.record, fixture.selected,
                                          GtDecodeMode::values, out.data(), buffers);
    if (!status.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_throughput(state, fixture);
}
BENCHMARK(BM_HardCallsEverySample);

}  // namespace
}  // namespace tamsu
