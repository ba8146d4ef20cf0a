// FORMAT/GT and FORMAT/DS of BCF records, decoded by hand from htslib's unpacked
// series (type, values per sample, bytes per sample, data) for the selected samples
// only, and the phasing probe of the metadata read.
//
// A GT value is (allele + 1) << 1 | phased, with 0 and 1 for an allele without index
// ("."); the type's vector-end value ends a sample's allele list early and is tested
// before the phase bit (its low bit is set), and the type's missing value in first place
// is a sample without GT. DS is one float per sample, with htslib's missing and
// vector-end floats both meaning a missing dosage.
//
// htslib's own accessors are not used: they expand every sample of the record whatever
// the selection, and trust the record to hold as many samples as the header names.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <htslib/vcf.h>

#include "core/error.hpp"
#include "core/filter/model.hpp"
#include "io/hardcall/counts.hpp"
#include "io/formats/vcf/bcf/source.hpp"
#include "io/formats/vcf/variants.hpp"

namespace tamsu::vcf {

// The samples a read decodes: ascending header positions. `all` is set when every
// header sample is selected (positions 0 .. n-1), so the series is walked contiguously.
struct BcfSampleSelection {
  std::span<const std::uint64_t> indices;
  bool all = false;

  std::size_t size() const { return indices.size(); }
  std::uint64_t operator[](std::size_t k) const { return all ? k : indices[k]; }
  // How many of the selected samples a record of `record_samples` samples holds.
  std::size_t held_by(std::uint64_t record_samples) const;
};

// One FORMAT key's values in a record, as htslib unpacked them.
struct BcfFormatSeries {
  const std::uint8_t* data = nullptr;
  int type = 0;                // BCF_BT_*
  std::uint32_t width = 0;     // values per sample
  std::uint32_t stride = 0;    // bytes per sample
  std::uint32_t samples = 0;   // samples the record holds
};

// "int8", "float", "char", ... for messages.
std::string bcf_type_name(int type);

// Missing positions without per-record allocation: one slot per value (and a few
// spare ones, which decoders may write past the positions in use) is kept, and only the
// first `count` slots are in use.
class BcfMissingPositions {
 public:
  static constexpr std::size_t kSpareSlots = 8;

  // Ready for a variant of `values` values, none missing yet.
  std::uint64_t* reset(std::size_t values) {
    if (slots_.size() < values + kSpareSlots) slots_.resize(values + kSpareSlots);
    count_ = 0;
    return slots_.data();
  }
  void set_count(std::size_t count) { count_ = count; }
  void push(std::uint64_t position) { slots_[count_++] = position; }
  std::span<const std::uint64_t> positions() const { return {slots_.data(), count_}; }
  std::span<std::uint64_t> mutable_positions() { return {slots_.data(), count_}; }
  bool empty() const { return count_ == 0; }

 private:
  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

struct BcfDenseDecodeBuffers {
  // Room for decodes that do not write into an output row.
  std::vector<float> values;
  BcfMissingPositions missing;
  std::optional<HardcallCounts> counts;        // mode counts
  std::optional<filter::VariantStats> stats;   // mode stats
};

// The record's FORMAT/GT series, or none when it has no GT. A series that is not of an
// integer type cannot hold genotypes: "bcf genotype series error: {}" naming its type.
Result<std::optional<BcfFormatSeries>> find_bcf_gt_series(std::string_view path,
                                                          const BcfFormatKeys& keys,
                                                          bcf1_t* record);

// Hard calls (ALT allele counts 0, 1, 2) of the selected samples into `values` (one per
// selected sample; 0.0 where missing, with the position in `buffers.missing`); counts
// or statistics by the mode. Errors: "bcf record is missing FORMAT/GT", "bcf record {}
// is missing a GT sample value", "vcf record {} has non-diploid GT with {} alleles",
// "vcf record {} has multiallelic GT allele index {}", "vcf record {} has non-diploid GT
// with at least 3 alleles" (invalid-source; {} is the record label).
Status decode_bcf_gt_record(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                            const BcfSampleSelection& samples, GtDecodeMode mode,
                            std::span<float> values, BcfDenseDecodeBuffers& buffers);

// Dosages of the selected samples into `values`. A record without DS, or whose DS is
// not one float per sample, is refused as an unsupported representation; a value
// outside [0, 2] is "vcf record {} has invalid FORMAT/DS value {}; expected finite
// value in [0, 2]". With `absent_as_missing` a record without DS has every selected
// sample missing.
Status decode_bcf_ds_record(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                            const BcfSampleSelection& samples, std::span<float> values,
                            BcfMissingPositions& missing, bool absent_as_missing = false);

// True when some sample's GT (selected or not) holds an allele marked phased. The
// first allele's mark separates nothing and is not looked at.
Result<bool> bcf_record_has_phased_genotype(std::string_view path, const BcfFormatKeys& keys,
                                            bcf1_t* record);

// ---- what the hard-call and haplotype decoders share ----

namespace bcf_gt {

// Why one sample's GT is refused.
enum class Problem : std::uint8_t {
  none = 0,
  no_alleles,     // "non-diploid GT with 0 alleles"
  one_allele,     // "non-diploid GT with 1 alleles"
  multiallelic,   // "multiallelic GT allele index {detail}"
  three_alleles,  // "non-diploid GT with at least 3 alleles"
  bad_value,      // a negative value that is no sentinel: "bcf genotype allele error: {}"
  unphased,       // haplotype reads: an allele after the first without the phase mark
};

struct Failure {
  Problem problem = Problem::none;
  std::int64_t detail = 0;
};

template <class T>
struct Sentinels;
template <>
struct Sentinels<std::int8_t> {
  static constexpr std::int32_t missing = INT8_MIN;
  static constexpr std::int32_t end = INT8_MIN + 1;
};
template <>
struct Sentinels<std::int16_t> {
  static constexpr std::int32_t missing = INT16_MIN;
  static constexpr std::int32_t end = INT16_MIN + 1;
};
template <>
struct Sentinels<std::int32_t> {
  static constexpr std::int32_t missing = INT32_MIN;
  static constexpr std::int32_t end = INT32_MIN + 1;
};

template <class T>
inline std::int32_t load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// One allele: its index (-1 when it has none) and phase mark, or a refused value.
struct Allele {
  std::int32_t index = -1;
  bool phased = false;
  bool bad = false;
};

template <class T>
inline Allele parse_allele(std::int32_t raw) {
  if (raw == Sentinels<T>::missing) return Allele{};
  if (raw < 0) return Allele{-1, false, true};
  return Allele{(raw >> 1) - 1, (raw & 1) != 0, false};
}

// The message of a refused sample; `label` names the record.
TamsuError problem_error(std::string_view path, std::string_view label, const Failure& failure);

// The 16-bit little-endian word of two 8-bit values: a sample of an int8 series of
// width 2 as one table index.
inline std::uint16_t load_pair(const std::uint8_t* p) {
  std::uint16_t pair;
  std::memcpy(&pair, p, sizeof pair);
  return pair;
}

}  // namespace bcf_gt

}  // namespace tamsu::vcf
