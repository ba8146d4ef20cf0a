/*
 * Decodes a BCF record's FORMAT/GT into two haplotype values per selected sample, and refuses any
 * sample whose GT is not a phased pair of alleles 0 and 1 (a missing allele is allowed).
 * decode_bcf_phased_record finds the GT series, and decode_phased chooses a path by integer type.
 * An int8 series of width 2 is looked up in a precomputed table keyed by the sample's two bytes.
 * Every other series is parsed sample by sample with decode_phased_sample. HaplotypeWriter writes
 * into the caller's value span and the BcfMissingPositions slots, and the missing count is
 * committed only after decoding stops.
 */
#include "io/formats/vcf/bcf/haplotype.hpp"

#include <array>
#include <string>

#include "io/formats/vcf/bcf/record.hpp"

namespace tamsu::vcf {

namespace {

using bcf_gt::Allele;
using bcf_gt::Failure;
using bcf_gt::Problem;

// One haplotype: allele 0, allele 1, or missing.
constexpr std::uint8_t kHaplotypeMissing = 2;
// Valid codes are first | second << 2 with each part at most 2, so they never exceed 10 and cannot
// collide with 0xFF.
constexpr std::uint8_t kRefusedPair = 0xFF;

struct PhasedOutcome {
  std::uint8_t first = kHaplotypeMissing;
  std::uint8_t second = kHaplotypeMissing;
  Failure failure;
};

// Allele indices here are already limited to -1, 0 or 1, so the cast only ever yields 0, 1 or
// kHaplotypeMissing.
std::uint8_t haplotype_code(const Allele& allele) {
  return allele.index < 0 ? kHaplotypeMissing : static_cast<std::uint8_t>(allele.index);
}

// The checks run in a fixed order, and the first one that fails names the problem. A second allele
// stored as the type's missing value parses as unphased and is refused as unphased.
template <class T>
PhasedOutcome decode_phased_sample(const std::uint8_t* p, std::uint32_t width) {
  using S = bcf_gt::Sentinels<T>;
  const auto refuse = [](Problem problem, std::int64_t detail = 0) {
    return PhasedOutcome{kHaplotypeMissing, kHaplotypeMissing, Failure{problem, detail}};
  };
  if (width == 0) return refuse(Problem::no_alleles);
  const std::int32_t first_raw = bcf_gt::load<T>(p);
  if (first_raw == S::end) return refuse(Problem::no_alleles);
  // No GT for this sample: both haplotypes are missing.
  if (first_raw == S::missing) return PhasedOutcome{};
  const Allele first = bcf_gt::parse_allele<T>(first_raw);
  if (first.bad) return refuse(Problem::bad_value, first_raw);
  if (first.index >= 2) return refuse(Problem::multiallelic, first.index);
  // A width of 1 holds a single allele, so the second allele is never read.
  if (width < 2) return refuse(Problem::one_allele);
  const std::int32_t second_raw = bcf_gt::load<T>(p + sizeof(T));
  if (second_raw == S::end) return refuse(Problem::one_allele);
  const Allele second = bcf_gt::parse_allele<T>(second_raw);
  if (second.bad) return refuse(Problem::bad_value, second_raw);
  // The phase is judged before the index, so an unphased 0/2 reports the phasing.
  if (!second.phased) return refuse(Problem::unphased);
  if (second.index >= 2) return refuse(Problem::multiallelic, second.index);
  // A third value is accepted only when it is the vector-end marker, which pads diploid samples in
  // wider series.
  if (width >= 3 && bcf_gt::load<T>(p + 2 * sizeof(T)) != S::end) {
    return refuse(Problem::three_alleles);
  }
  return PhasedOutcome{haplotype_code(first), haplotype_code(second), Failure{}};
}

// Every pair of 8-bit values of a width-2 series: first | second << 2, or kRefusedPair.
const std::array<std::uint8_t, 65536>& phased_pair_table() {
  // The table is built once, on first use, by running the general int8 decoder on every byte pair.
  // Example: GT 0|1 is stored as bytes {2, 5}, giving the word 0x0502 and the code 0 | 1 << 2 = 4.
  static const std::array<std::uint8_t, 65536> table = [] {
    std::array<std::uint8_t, 65536> codes{};
    for (std::uint32_t pair = 0; pair < codes.size(); ++pair) {
      const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(pair & 0xFF),
                                     static_cast<std::uint8_t>(pair >> 8)};
      const PhasedOutcome outcome = decode_phased_sample<std::int8_t>(bytes, 2);
      codes[pair] = outcome.failure.problem == Problem::none
                        ? static_cast<std::uint8_t>(outcome.first | (outcome.second << 2))
                        : kRefusedPair;
    }
    return codes;
  }();
  return table;
}

// Writes the two haplotypes of output sample k.
struct HaplotypeWriter {
  float* values;
  std::uint64_t* missing;
  std::size_t count = 0;

  // Missing positions are written without a branch: the slot at `count` is always written, and
  // `count` advances only for a missing haplotype. Up to two writes can land past the positions in
  // use, and the spare slots from BcfMissingPositions::reset absorb them. A missing haplotype is
  // stored as 0.0.
  void write(std::size_t k, std::uint8_t first, std::uint8_t second) {
    values[2 * k] = first == 1 ? 1.0f : 0.0f;
    values[2 * k + 1] = second == 1 ? 1.0f : 0.0f;
    missing[count] = 2 * k;
    count += first == kHaplotypeMissing;
    missing[count] = 2 * k + 1;
    count += second == kHaplotypeMissing;
  }
};

// Returns the number of samples decoded before the first refused one. The table keeps no failure
// detail, so the caller decodes that sample again to get it.
template <bool All>
std::size_t decode_phased_pairs(const BcfFormatSeries& series, const BcfSampleSelection& samples,
                                std::size_t held, HaplotypeWriter& out) {
  const std::uint8_t* table = phased_pair_table().data();
  for (std::size_t k = 0; k < held; ++k) {
    const std::uint64_t s = All ? k : samples.indices[k];
    const std::uint8_t code = table[bcf_gt::load_pair(series.data + s * series.stride)];
    if (code == kRefusedPair) return k;
    out.write(k, code & 3, code >> 2);
  }
  return held;
}

template <class T>
std::size_t decode_phased_general(const BcfFormatSeries& series, const BcfSampleSelection& samples,
                                  std::size_t held, HaplotypeWriter& out, Failure& failure) {
  for (std::size_t k = 0; k < held; ++k) {
    const PhasedOutcome outcome =
        decode_phased_sample<T>(series.data + samples[k] * series.stride, series.width);
    if (outcome.failure.problem != Problem::none) {
      failure = outcome.failure;
      return k;
    }
    out.write(k, outcome.first, outcome.second);
  }
  return held;
}

std::size_t decode_phased(const BcfFormatSeries& series, const BcfSampleSelection& samples,
                          std::size_t held, HaplotypeWriter& out, Failure& failure) {
  // Any type other than int8 and int16 is read as int32.
  switch (series.type) {
    case BCF_BT_INT8: {
      if (series.width != 2) {
        return decode_phased_general<std::int8_t>(series, samples, held, out, failure);
      }
      const std::size_t done = samples.all ? decode_phased_pairs<true>(series, samples, held, out)
                                           : decode_phased_pairs<false>(series, samples, held, out);
      if (done < held) {
        failure =
            decode_phased_sample<std::int8_t>(series.data + samples[done] * series.stride, 2).failure;
      }
      return done;
    }
    case BCF_BT_INT16: return decode_phased_general<std::int16_t>(series, samples, held, out, failure);
    default: return decode_phased_general<std::int32_t>(series, samples, held, out, failure);
  }
}

}  // namespace

Status decode_bcf_phased_record(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                                const BcfSampleSelection& samples, std::span<float> values,
                                BcfMissingPositions& missing) {
  const std::size_t count = samples.size();
  // The missing positions are reset before any check, so every early return leaves them empty.
  HaplotypeWriter out{values.data(), missing.reset(2 * count), 0};
  TAMSU_ASSIGN_OR_RETURN(const std::optional<BcfFormatSeries> series,
                         find_bcf_gt_series(path, keys, record));
  if (!series) return TamsuError::invalid_source(path, "bcf record is missing FORMAT/GT");
  if (values.size() != 2 * count) {
    return TamsuError::internal("bcf haplotype destination holds " + std::to_string(values.size()) +
                                " values for " + std::to_string(count) + " samples");
  }
  const std::size_t held = samples.held_by(series->samples);
  Failure failure;
  const std::size_t done = decode_phased(*series, samples, held, out, failure);
  // The count is committed even when decoding stops early, so the missing positions cover exactly
  // the samples already written.
  missing.set_count(out.count);
  if (done < held) return bcf_gt::problem_error(path, bcf_record_label(record), failure);
  // Samples the record does not hold are refused only after the held ones decode, so a per-sample
  // problem is reported first.
  if (held < count) {
    return TamsuError::invalid_source(path, "bcf record " + std::string(bcf_record_label(record)) +
                                                " is missing a GT sample value");
  }
  return ok_status();
}

// Any value other than 0.0 counts as ALT, and missing haplotypes (0.0) count on the REF side. A
// tie is not flipped. Example: values {1, 1, 1, 0} give alt 3 > 1, so they become {0, 0, 0, 1} and
// the function returns true.
bool flip_haplotypes_to_minor_allele(std::span<float> values) {
  std::uint64_t alt = 0;
  for (const float value : values) alt += value != 0.0f;
  if (alt <= values.size() - alt) return false;
  for (float& value : values) value = 1.0f - value;
  return true;
}

}  // namespace tamsu::vcf
