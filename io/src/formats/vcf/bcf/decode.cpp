/*
 * Decodes the FORMAT/GT and FORMAT/DS series of an htslib BCF record into one float per selected
 * sample, plus a list of missing positions. A series is found by its header key in the record's
 * unpacked FORMAT block, then checked for a type and stride that agree. GT is decoded per sample
 * into codes 0, 1, 2 or missing, using a precomputed table for the int8 width-2 layout and a
 * general routine for other layouts. Under SSE2, with every sample selected, eight samples are
 * decoded at a time. The code tallies feed hard-call counts or variant statistics. DS is read as
 * scalar floats in [0, 2], with htslib's missing and vector-end values treated as missing. A
 * refused value stops the decode and is reported with the record's label.
 */
#include "io/formats/vcf/bcf/decode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>

#include "core/filter/stats.hpp"
#include "core/platform.hpp"
#include "io/formats/vcf/bcf/record.hpp"

#if TAMSU_X86_SIMD
#include <emmintrin.h>
#endif

namespace tamsu::vcf {

// BCF stores its numbers little-endian; the decoders read them in place.
static_assert(std::endian::native == std::endian::little, "BCF values are read in place");

namespace {

using bcf_gt::Allele;
using bcf_gt::Failure;
using bcf_gt::Problem;

// A missing sample has code 3, which is also the last slot of the tally and of kCodeValues.
constexpr std::uint8_t kMissingCode = 3;
// A table entry for a pair the general routine must look at (it is refused).
constexpr std::uint8_t kRefusedPair = 0xFF;
// The value written for each code. A missing sample gets 0 and is marked only through the missing
// positions.
constexpr float kCodeValues[4] = {0.0f, 1.0f, 2.0f, 0.0f};

// htslib's missing float, and its vector-end float: a sample without a value.
constexpr std::uint32_t kFloatMissingBits = 0x7F800001u;
constexpr std::uint32_t kFloatVectorEndBits = 0x7F800002u;
// The two values are adjacent, which lets decode_dosages test for either with one unsigned
// subtraction.
static_assert(kFloatVectorEndBits == kFloatMissingBits + 1);

// Bytes per value for each BCF type; any other type gives 0, which makes series_is_consistent
// fail.
std::uint32_t type_width(int type) {
  switch (type) {
    case BCF_BT_INT8:
    case BCF_BT_CHAR: return 1;
    case BCF_BT_INT16: return 2;
    case BCF_BT_INT32:
    case BCF_BT_FLOAT: return 4;
    case BCF_BT_INT64: return 8;
    default: return 0;
  }
}

bool is_integer_gt_type(int type) {
  return type == BCF_BT_INT8 || type == BCF_BT_INT16 || type == BCF_BT_INT32;
}

struct SeriesLookup {
  std::optional<BcfFormatSeries> series;
  bool unpack_failed = false;
};

// The unpacked series of `key`; the record's FORMAT block is unpacked on first use.
SeriesLookup lookup_series(bcf1_t* record, int key) {
  SeriesLookup lookup;
  // A negative key or a record without FORMAT fields yields no series and no failure; only a
  // failed unpack is an error.
  if (key < 0 || record->n_fmt == 0) return lookup;
  if (bcf_unpack(record, BCF_UN_FMT) != 0) {
    lookup.unpack_failed = true;
    return lookup;
  }
  for (int i = 0; i < static_cast<int>(record->n_fmt); ++i) {
    const bcf_fmt_t& fmt = record->d.fmt[i];
    if (fmt.id != key) continue;
    BcfFormatSeries series;
    series.data = fmt.p;
    series.type = fmt.type;
    // Negative counts from the record clamp to 0, so they never wrap to a huge unsigned count.
    series.width = fmt.n < 0 ? 0 : static_cast<std::uint32_t>(fmt.n);
    series.stride = fmt.size < 0 ? 0 : static_cast<std::uint32_t>(fmt.size);
    series.samples = record->n_sample;
    lookup.series = series;
    return lookup;
  }
  return lookup;
}

// The series holds width values of its type per sample, as its stride says.
bool series_is_consistent(const BcfFormatSeries& series) {
  const std::uint32_t width = type_width(series.type);
  // For an int8 GT with two values per sample the stride must be 2 bytes. Data may be null only
  // when there is nothing to read.
  return width != 0 && static_cast<std::uint64_t>(series.width) * width == series.stride &&
         (series.data != nullptr || series.stride == 0 || series.samples == 0);
}

TamsuError missing_sample_error(std::string_view path, bcf1_t* record, const char* key) {
  return TamsuError::invalid_source(path, "bcf record " + std::string(bcf_record_label(record)) +
                                              " is missing a " + key + " sample value");
}

// ---- hard calls of one sample ----

struct HardcallOutcome {
  std::uint8_t code = kMissingCode;  // 0, 1, 2, or 3 for missing
  Failure failure;
};

template <class T>
HardcallOutcome decode_hardcall_sample(const std::uint8_t* p, std::uint32_t width) {
  using S = bcf_gt::Sentinels<T>;
  constexpr std::size_t kSize = sizeof(T);
  const auto refuse = [](Problem problem, std::int64_t detail = 0) {
    return HardcallOutcome{kMissingCode, Failure{problem, detail}};
  };
  // Zero width, or an end marker in first place, means no alleles at all; this is refused, unlike
  // an explicit missing value.
  if (width == 0) return refuse(Problem::no_alleles);
  const std::int32_t first_raw = bcf_gt::load<T>(p);
  if (first_raw == S::end) return refuse(Problem::no_alleles);
  // The type's missing value in first place: the sample has no GT at all.
  if (first_raw == S::missing) return HardcallOutcome{};
  const Allele first = bcf_gt::parse_allele<T>(first_raw);
  if (first.bad) return refuse(Problem::bad_value, first_raw);
  // A first allele without index makes the call missing, whatever follows.
  if (first.index < 0) return HardcallOutcome{};
  // Only alleles 0 and 1 are accepted; an index of 2 or more is refused as multiallelic, with that
  // index.
  if (first.index >= 2) return refuse(Problem::multiallelic, first.index);
  // A call with a single allele is refused even when that allele is valid.
  if (width < 2) return refuse(Problem::one_allele);
  const std::int32_t second_raw = bcf_gt::load<T>(p + kSize);
  if (second_raw == S::end) return refuse(Problem::one_allele);
  const Allele second = bcf_gt::parse_allele<T>(second_raw);
  if (second.bad) return refuse(Problem::bad_value, second_raw);
  // As with the first allele, a second allele without an index makes the whole call missing.
  if (second.index < 0) return HardcallOutcome{};
  if (second.index >= 2) return refuse(Problem::multiallelic, second.index);
  // A third slot is allowed only when it holds the end marker as padding; a real third allele is
  // refused.
  if (width >= 3 && bcf_gt::load<T>(p + 2 * kSize) != S::end) return refuse(Problem::three_alleles);
  // The code is the count of allele 1: 0/0 gives 0, 0/1 or 1/0 gives 1, and 1/1 gives 2.
  return HardcallOutcome{static_cast<std::uint8_t>(first.index + second.index), Failure{}};
}

// Every pair of 8-bit values of a width-2 series: its hard-call code, or kRefusedPair.
const std::array<std::uint8_t, 65536>& hardcall_pair_table() {
  // The table is built once, on first use, by running the general routine over all 65536 two-byte
  // inputs, so the table and the general routine always agree.
  static const std::array<std::uint8_t, 65536> table = [] {
    std::array<std::uint8_t, 65536> codes{};
    for (std::uint32_t pair = 0; pair < codes.size(); ++pair) {
      // The low byte of the index is the first value and the high byte the second.
      const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(pair & 0xFF),
                                     static_cast<std::uint8_t>(pair >> 8)};
      const HardcallOutcome outcome = decode_hardcall_sample<std::int8_t>(bytes, 2);
      // Only whether a pair is refused is kept; the reason is recomputed by hardcall_failure_at
      // when it is needed.
      codes[pair] = outcome.failure.problem == Problem::none ? outcome.code : kRefusedPair;
    }
    return codes;
  }();
  return table;
}

struct CodeTally {
  // counts is indexed by code, with missing at index 3.
  std::array<std::uint64_t, 4> counts{};
  std::size_t missing = 0;
};

#if TAMSU_X86_SIMD
// The set lanes of every 8-bit lane mask, in order, and how many there are.
struct LanePositions {
  std::array<std::array<std::uint8_t, 8>, 256> lanes{};
  std::array<std::uint8_t, 256> counts{};
};

const LanePositions& lane_positions() {
  static const LanePositions table = [] {
    LanePositions positions;
    // For mask 0b00100101 the lanes are 0, 2 and 5, and the count is 3; unused slots stay 0.
    for (unsigned mask = 0; mask < 256; ++mask) {
      std::uint8_t n = 0;
      for (std::uint8_t lane = 0; lane < 8; ++lane) {
        if (mask & (1u << lane)) positions.lanes[mask][n++] = lane;
      }
      positions.counts[mask] = n;
    }
    return positions;
  }();
  return table;
}

// Appends k + lane for every set lane of `mask`. Writes eight slots whatever the count,
// so the missing positions keep eight spare slots past the values.
inline void append_lane_positions(unsigned mask, std::size_t k, std::uint64_t* missing,
                                  std::size_t& m) {
  const LanePositions& table = lane_positions();
  const std::uint8_t* lanes = table.lanes[mask].data();
  // All eight slots are written so there is no branch per lane; advancing m by the count keeps
  // only the real ones.
  for (int i = 0; i < 8; ++i) missing[m + i] = k + lanes[i];
  m += table.counts[mask];
}

// Per-lane tallies of eight samples at a time, in 16-bit lanes that are added up before
// they could overflow.
struct PairLaneTally {
  // Each lane gains at most 1 per group, so after 8192 groups a lane holds at most 8192. That
  // stays inside the signed 16-bit range _mm_madd_epi16 reads.
  static constexpr std::size_t kGroupsBeforeFlush = 8192;
  __m128i ones = _mm_setzero_si128();
  __m128i twos = _mm_setzero_si128();
  std::size_t groups = 0;

  static std::uint64_t lane_sum(__m128i lanes) {
    // Multiplying by 1 and adding neighbours turns eight 16-bit lanes into four 32-bit sums. The
    // two shuffles then add all four into every lane.
    const __m128i pairs = _mm_madd_epi16(lanes, _mm_set1_epi16(1));  // four 32-bit sums
    const __m128i halves = _mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128i total = _mm_add_epi32(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
    // At most eight lanes of 8192 each, so the 32-bit total cannot overflow before the caller adds
    // it into 64 bits.
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(total));
  }
  void flush(std::uint64_t& ones_total, std::uint64_t& twos_total) {
    ones_total += lane_sum(ones);
    twos_total += lane_sum(twos);
    ones = twos = _mm_setzero_si128();
    groups = 0;
  }
};

// Eight consecutive samples of a width-2 int8 series whose values all lie in 0..5 (an
// allele without index, or allele 0 or 1 with either phase), the common case, decoded
// at once; false (nothing written) when some value lies outside, for the table to
// decide.
inline bool decode_eight_plain_pairs(const std::uint8_t* pairs, std::size_t k, float* values,
                                     std::uint64_t* missing, std::size_t& m, PairLaneTally& tally) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs));
  // Little-endian: the low byte of each 16-bit lane is a sample's first value, and the high byte
  // its second.
  const __m128i first = _mm_and_si128(bytes, _mm_set1_epi16(0x00FF));
  const __m128i second = _mm_srli_epi16(bytes, 8);
  const __m128i five = _mm_set1_epi16(5);
  // Bytes are compared as unsigned values 0..255 inside 16-bit lanes, so any negative int8 value
  // exceeds 5 and sends the group to the table.
  const __m128i outside = _mm_or_si128(_mm_cmpgt_epi16(first, five), _mm_cmpgt_epi16(second, five));
  if (_mm_movemask_epi8(outside) != 0) return false;
  // allele + 1: 0 for no index, 1 or 2 for alleles 0 and 1.
  const __m128i a = _mm_srli_epi16(first, 1);
  const __m128i b = _mm_srli_epi16(second, 1);
  const __m128i zero = _mm_setzero_si128();
  // absent is all ones in a lane where either allele has no index, matching the general routine's
  // rule that one missing allele makes the call missing.
  const __m128i absent = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
  // For present alleles a + b - 2 is the count of allele 1; for example a = 1 and b = 2 give 1.
  // Absent lanes are zeroed, so they write the value 0.
  const __m128i code =
      _mm_andnot_si128(absent, _mm_sub_epi16(_mm_add_epi16(a, b), _mm_set1_epi16(2)));
  _mm_storeu_ps(values + k, _mm_cvtepi32_ps(_mm_unpacklo_epi16(code, zero)));
  _mm_storeu_ps(values + k + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(code, zero)));
  // A lane equal to the code is all ones (-1): subtracting it counts the sample.
  tally.ones = _mm_sub_epi16(tally.ones, _mm_cmpeq_epi16(code, _mm_set1_epi16(1)));
  tally.twos = _mm_sub_epi16(tally.twos, _mm_cmpeq_epi16(code, _mm_set1_epi16(2)));
  ++tally.groups;
  const unsigned mask =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(absent, zero))) & 0xFFu;
  if (mask != 0) append_lane_positions(mask, k, missing, m);
  return true;
}
#endif

// The int8, width-2 series of nearly every file: one table lookup per sample (eight
// plain samples at a time where the selection is every sample). The codes are tallied
// in registers: a counter array indexed by the code would chain every sample through
// memory. Returns the first refused selected position, or `count`.
template <bool All>
std::size_t decode_hardcall_pairs(const BcfFormatSeries& series, const BcfSampleSelection& samples,
                                  std::size_t count, float* values, std::uint64_t* missing,
                                  CodeTally& tally) {
  const std::uint8_t* table = hardcall_pair_table().data();
  const std::uint8_t* data = series.data;
  const std::size_t stride = series.stride;
  std::size_t m = 0;
  std::uint64_t ones = 0;
  std::uint64_t twos = 0;
  std::size_t k = 0;
#if TAMSU_X86_SIMD
  PairLaneTally lanes;
#endif
  // finish flushes the lane counters and derives the zero count, so every exit goes through it.
  // With 10 samples done, 2 missing, 3 ones and 1 two, the zero count is 4.
  const auto finish = [&](std::size_t done) {
#if TAMSU_X86_SIMD
    lanes.flush(ones, twos);
#endif
    tally.missing = m;
    tally.counts = {done - m - ones - twos, ones, twos, m};
    return done;
  };
  while (k < count) {
#if TAMSU_X86_SIMD
    // Eight consecutive samples are eight consecutive pairs only when every sample is selected;
    // otherwise each selected index is looked up.
    if (All && k + 8 <= count &&
        decode_eight_plain_pairs(data + k * stride, k, values, missing, m, lanes)) {
      k += 8;
      // Flushing after 8192 groups keeps every 16-bit lane below its limit.
      if (lanes.groups == PairLaneTally::kGroupsBeforeFlush) lanes.flush(ones, twos);
      continue;
    }
#endif
    // When the eight-at-once path declines a group, at most eight samples go through the table
    // before it is tried again. Without the full selection, the table handles every remaining
    // sample.
    const std::size_t end = All ? std::min(count, k + 8) : count;
    for (; k < end; ++k) {
      const std::uint64_t s = All ? k : samples.indices[k];
      const std::uint8_t code = table[bcf_gt::load_pair(data + s * stride)];
      // The tally up to the refused sample is still finished, so the missing positions found so
      // far stay valid.
      if (code == kRefusedPair) return finish(k);
      values[k] = kCodeValues[code];
      // The position is written every time but kept only when m advances for a missing code. Since
      // m never exceeds k, the write stays within count slots.
      missing[m] = k;
      m += code == kMissingCode;
      ones += code == 1;
      twos += code == 2;
    }
  }
  return finish(count);
}

// Any other series: the general routine for each sample. Returns the first refused
// position (with its failure), or `count`.
template <class T>
std::size_t decode_hardcall_general(const BcfFormatSeries& series,
                                    const BcfSampleSelection& samples, std::size_t count,
                                    float* values, std::uint64_t* missing, CodeTally& tally,
                                    Failure& failure) {
  std::size_t m = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // samples[k] maps a selected position to the record's own sample index.
    const HardcallOutcome outcome =
        decode_hardcall_sample<T>(series.data + samples[k] * series.stride, series.width);
    if (outcome.failure.problem != Problem::none) {
      // The failure is kept for the caller's message. The missing count is stored up to the
      // refused sample, and the code counts cover only the samples before it.
      failure = outcome.failure;
      tally.missing = m;
      return k;
    }
    values[k] = kCodeValues[outcome.code];
    missing[m] = k;
    m += outcome.code == kMissingCode;
    ++tally.counts[outcome.code];
  }
  tally.missing = m;
  return count;
}

template <class T>
Failure hardcall_failure_at(const BcfFormatSeries& series, std::uint64_t sample) {
  return decode_hardcall_sample<T>(series.data + sample * series.stride, series.width).failure;
}

std::size_t decode_hardcalls(const BcfFormatSeries& series, const BcfSampleSelection& samples,
                             std::size_t count, float* values, std::uint64_t* missing,
                             CodeTally& tally, Failure& failure) {
  switch (series.type) {
    case BCF_BT_INT8: {
      // Only int8 of width 2 has the pair table; other int8 widths go through the general routine.
      if (series.width != 2) {
        return decode_hardcall_general<std::int8_t>(series, samples, count, values, missing, tally,
                                                    failure);
      }
      const std::size_t done =
          samples.all
              ? decode_hardcall_pairs<true>(series, samples, count, values, missing, tally)
              : decode_hardcall_pairs<false>(series, samples, count, values, missing, tally);
      // The table only marks refusal, so the refused sample is decoded again to learn the reason.
      if (done < count) failure = hardcall_failure_at<std::int8_t>(series, samples[done]);
      return done;
    }
    case BCF_BT_INT16:
      return decode_hardcall_general<std::int16_t>(series, samples, count, values, missing, tally,
                                                   failure);
    // Any other type is read as int32. Before this runs, find_bcf_gt_series has already limited GT
    // to int8, int16 and int32.
    default:
      return decode_hardcall_general<std::int32_t>(series, samples, count, values, missing, tally,
                                                   failure);
  }
}

// ---- the phasing probe ----

template <class T>
Result<bool> any_phased_allele(std::string_view path, const BcfFormatSeries& series) {
  using S = bcf_gt::Sentinels<T>;
  for (std::uint64_t s = 0; s < series.samples; ++s) {
    const std::uint8_t* p = series.data + s * series.stride;
    // Each sample's alleles are read up to the end marker or the series width, whichever comes
    // first.
    for (std::uint32_t j = 0; j < series.width; ++j) {
      const std::int32_t raw = bcf_gt::load<T>(p + j * sizeof(T));
      if (raw == S::end) break;
      const Allele allele = bcf_gt::parse_allele<T>(raw);
      if (allele.bad) {
        return TamsuError::invalid_source(
            path, "vcf genotype allele error: invalid allele value " + std::to_string(raw));
      }
      // The first allele's phase flag is not considered. One phased later allele in any sample is
      // enough to answer true.
      if (j > 0 && allele.phased) return true;
    }
  }
  return false;
}

std::string display_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[128];
  // Fixed notation, so a value such as 2.5 appears as written rather than in exponent form.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

TamsuError ds_requirement_error(const std::string& detail) {
  return TamsuError::unsupported_representation("vcf dosage reads require FORMAT/DS values: " +
                                                detail);
}

#if TAMSU_X86_SIMD
// Four consecutive dosages, each in [0, 2] or missing; false (nothing written) when one
// is refused, for the scalar loop to report.
inline bool decode_four_dosages(const std::uint8_t* data, std::size_t k, float* values,
                                std::uint64_t* missing, std::size_t& m) {
  const __m128 value = _mm_loadu_ps(reinterpret_cast<const float*>(data));
  const __m128i bits = _mm_castps_si128(value);
  // Missing and vector-end are matched by bit pattern, because both are NaN patterns that no float
  // comparison can match.
  const __m128i missing_value = _mm_set1_epi32(static_cast<int>(kFloatMissingBits));
  const __m128i vector_end = _mm_set1_epi32(static_cast<int>(kFloatVectorEndBits));
  const __m128i absent =
      _mm_or_si128(_mm_cmpeq_epi32(bits, missing_value), _mm_cmpeq_epi32(bits, vector_end));
  // Ordered comparisons: NaN is never valid.
  const __m128 valid =
      _mm_and_ps(_mm_cmpge_ps(value, _mm_setzero_ps()), _mm_cmple_ps(value, _mm_set1_ps(2.0f)));
  const __m128 absent_ps = _mm_castsi128_ps(absent);
  // All four lanes must be either in [0, 2] or absent. Otherwise the scalar loop redoes these
  // samples and finds the refused one.
  if (_mm_movemask_ps(_mm_or_ps(valid, absent_ps)) != 0xF) return false;
  // Absent lanes are written as 0, as in the scalar loop.
  _mm_storeu_ps(values + k, _mm_andnot_ps(absent_ps, value));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_ps(absent_ps));
  if (mask != 0) append_lane_positions(mask, k, missing, m);
  return true;
}
#endif

// One float per selected sample: a dosage, or htslib's missing / vector-end value.
// Returns the first position whose value is outside [0, 2], or `count`.
template <bool All>
std::size_t decode_dosages(const BcfFormatSeries& series, const BcfSampleSelection& samples,
                           std::size_t count, float* values, std::uint64_t* missing,
                           std::size_t& missing_count) {
  const std::uint8_t* data = series.data;
  std::size_t m = 0;
  std::size_t k = 0;
  while (k < count) {
#if TAMSU_X86_SIMD
    // The offset k * 4 relies on the scalar float layout the caller checks: one 4-byte value per
    // sample.
    if (All && k + 4 <= count && decode_four_dosages(data + k * 4, k, values, missing, m)) {
      k += 4;
      continue;
    }
#endif
    const std::size_t end = All ? std::min(count, k + 4) : count;
    for (; k < end; ++k) {
      const std::uint64_t s = All ? k : samples.indices[k];
      std::uint32_t bits;
      std::memcpy(&bits, data + s * 4, sizeof bits);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      // Unsigned wraparound makes this a single test for both markers. The missing bits give 0,
      // vector-end gives 1, and any pattern below the missing bits wraps to a large number.
      const bool absent = bits - kFloatMissingBits < 2u;
      // NaN fails both comparisons, so it is refused like any value out of range.
      const bool valid = value >= 0.0f && value <= 2.0f;
      if (!(valid || absent)) {
        // The missing count covers only the samples before the refused one.
        missing_count = m;
        return k;
      }
      values[k] = absent ? 0.0f : value;
      missing[m] = k;
      m += absent;
    }
  }
  missing_count = m;
  return count;
}

}  // namespace

std::size_t BcfSampleSelection::held_by(std::uint64_t record_samples) const {
  // With every sample selected, the record holds the first min(selection size, record samples).
  // Otherwise the selected indices, which lower_bound needs in ascending order, are counted below
  // the record's sample count: indices 0, 3 and 7 with 5 record samples give 2.
  if (all) return static_cast<std::size_t>(std::min<std::uint64_t>(indices.size(), record_samples));
  return static_cast<std::size_t>(
      std::lower_bound(indices.begin(), indices.end(), record_samples) - indices.begin());
}

std::string bcf_type_name(int type) {
  switch (type) {
    case BCF_BT_NULL: return "null";
    case BCF_BT_INT8: return "int8";
    case BCF_BT_INT16: return "int16";
    case BCF_BT_INT32: return "int32";
    case BCF_BT_INT64: return "int64";
    case BCF_BT_FLOAT: return "float";
    case BCF_BT_CHAR: return "char";
    // An unknown type is named by its number, so the message still says what was found.
    default: return "type code " + std::to_string(type);
  }
}

namespace bcf_gt {

TamsuError problem_error(std::string_view path, std::string_view label, const Failure& failure) {
  const std::string record = "vcf record " + std::string(label);
  switch (failure.problem) {
    case Problem::no_alleles:
      return TamsuError::invalid_source(path, record + " has non-diploid GT with 0 alleles");
    case Problem::one_allele:
      return TamsuError::invalid_source(path, record + " has non-diploid GT with 1 alleles");
    case Problem::multiallelic:
      return TamsuError::invalid_source(
          path, record + " has multiallelic GT allele index " + std::to_string(failure.detail));
    case Problem::three_alleles:
      return TamsuError::invalid_source(path,
                                        record + " has non-diploid GT with at least 3 alleles");
    case Problem::bad_value:
      return TamsuError::invalid_source(path, "bcf genotype allele error: invalid allele value " +
                                                  std::to_string(failure.detail));
    case Problem::unphased:
      return TamsuError::unsupported_representation(
          "vcf haplotype read record " + std::string(label) +
          " contains an unphased GT separator in a retained haplotype variant");
    // A failure without a problem falls through to the internal error below.
    case Problem::none: break;
  }
  return TamsuError::internal("bcf genotype refused without a reason");
}

}  // namespace bcf_gt

Result<std::optional<BcfFormatSeries>> find_bcf_gt_series(std::string_view path,
                                                          const BcfFormatKeys& keys,
                                                          bcf1_t* record) {
  const SeriesLookup lookup = lookup_series(record, keys.gt);
  if (lookup.unpack_failed) {
    return TamsuError::invalid_source(path,
                                      "bcf samples error: FORMAT fields could not be unpacked");
  }
  if (!lookup.series) return std::optional<BcfFormatSeries>();
  const BcfFormatSeries& series = *lookup.series;
  // A GT written as floats (or text) holds no allele indices: reading it as all
  // missing would hide that the file is broken.
  if (!is_integer_gt_type(series.type)) {
    return TamsuError::invalid_source(path, "bcf genotype series error: FORMAT/GT holds " +
                                                bcf_type_name(series.type) +
                                                " values; expected int8, int16 or int32");
  }
  if (!series_is_consistent(series)) {
    return TamsuError::invalid_source(path,
                                      "bcf genotype series error: FORMAT/GT sample size does not "
                                      "match its value count");
  }
  return lookup.series;
}

Status decode_bcf_gt_record(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                            const BcfSampleSelection& samples, GtDecodeMode mode,
                            std::span<float> values, BcfDenseDecodeBuffers& buffers) {
  // Counts and stats are cleared first, so a failed call leaves nothing from an earlier record.
  buffers.counts.reset();
  buffers.stats.reset();
  const std::size_t count = samples.size();
  // Room for one missing position per selected sample, reset for this record.
  std::uint64_t* missing = buffers.missing.reset(count);
  TAMSU_ASSIGN_OR_RETURN(const std::optional<BcfFormatSeries> series,
                         find_bcf_gt_series(path, keys, record));
  if (!series) return TamsuError::invalid_source(path, "bcf record is missing FORMAT/GT");
  if (values.size() != count) {
    return TamsuError::internal("bcf GT destination holds " + std::to_string(values.size()) +
                                " values for " + std::to_string(count) + " samples");
  }
  // Selected samples beyond the record's own samples are not decoded; that shortfall is reported
  // after the decode.
  const std::size_t held = samples.held_by(series->samples);
  CodeTally tally;
  Failure failure;
  const std::size_t done =
      decode_hardcalls(*series, samples, held, values.data(), missing, tally, failure);
  // The missing count is set even on failure, covering the samples decoded before the refused one.
  buffers.missing.set_count(tally.missing);
  // A refused value is reported before a short record, so a bad allele among the held samples
  // takes precedence.
  if (done < held) return bcf_gt::problem_error(path, bcf_record_label(record), failure);
  if (held < count) return missing_sample_error(path, record, "GT");
  // Both tallies come from the same decode: counts keeps them raw, and stats turns them into
  // variant statistics. Any other mode keeps only the values and missing positions.
  if (mode == GtDecodeMode::counts) {
    buffers.counts =
        HardcallCounts{tally.counts[0], tally.counts[1], tally.counts[2], tally.counts[3]};
  } else if (mode == GtDecodeMode::stats) {
    TAMSU_ASSIGN_OR_RETURN(filter::VariantStats stats,
                           filter::variant_stats_from_counts(tally.counts[0], tally.counts[1],
                                                             tally.counts[2], tally.counts[3]));
    buffers.stats = std::move(stats);
  }
  return ok_status();
}

Status decode_bcf_ds_record(std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
                            const BcfSampleSelection& samples, std::span<float> values,
                            BcfMissingPositions& missing, bool absent_as_missing) {
  const std::size_t count = samples.size();
  std::uint64_t* slots = missing.reset(count);
  const SeriesLookup lookup = lookup_series(record, keys.ds);
  if (lookup.unpack_failed) {
    return TamsuError::invalid_source(path,
                                      "bcf samples error: FORMAT fields could not be unpacked");
  }
  // With absent_as_missing, a record without DS gives every selected sample the value 0 and marks
  // all of them missing.
  if (!lookup.series && absent_as_missing && values.size() == count) {
    for (std::size_t k = 0; k < count; ++k) {
      values[k] = 0.0f;
      slots[k] = k;
    }
    missing.set_count(count);
    return ok_status();
  }
  if (!lookup.series) return ds_requirement_error("missing DS");
  const BcfFormatSeries& series = *lookup.series;
  if (!series_is_consistent(series)) {
    return ds_requirement_error("FORMAT/DS holds " + bcf_type_name(series.type) +
                                " values of an inconsistent size");
  }
  if (values.size() != count) {
    return TamsuError::internal("bcf DS destination holds " + std::to_string(values.size()) +
                                " values for " + std::to_string(count) + " samples");
  }
  const std::size_t held = samples.held_by(series.samples);
  // The scalar float layout is required only when some selected sample is held. With none held,
  // the type does not matter and the short record is reported below.
  if (held > 0 && (series.type != BCF_BT_FLOAT || series.width != 1)) {
    return TamsuError::unsupported_representation(
        "vcf dosage reads require scalar FORMAT/DS float values");
  }
  std::size_t missing_count = 0;
  const std::size_t done =
      samples.all
          ? decode_dosages<true>(series, samples, held, values.data(), slots, missing_count)
          : decode_dosages<false>(series, samples, held, values.data(), slots, missing_count);
  missing.set_count(missing_count);
  if (done < held) {
    float value;
    // The refused value is read again from the record so it can be shown in the message.
    std::memcpy(&value, series.data + samples[done] * 4, sizeof value);
    return TamsuError::invalid_source(path, "vcf record " + std::string(bcf_record_label(record)) +
                                                " has invalid FORMAT/DS value " +
                                                display_float(value) +
                                                "; expected finite value in [0, 2]");
  }
  if (held < count) return missing_sample_error(path, record, "DS");
  return ok_status();
}

Result<bool> bcf_record_has_phased_genotype(std::string_view path, const BcfFormatKeys& keys,
                                            bcf1_t* record) {
  const SeriesLookup lookup = lookup_series(record, keys.gt);
  if (lookup.unpack_failed) {
    return TamsuError::invalid_source(path,
                                      "vcf samples error: FORMAT fields could not be unpacked");
  }
  // A record without GT has no phased genotype; only a present GT is checked for type and size.
  if (!lookup.series) return false;
  // find_bcf_gt_series repeats the lookup and adds the type and size checks. The series below is
  // therefore present and holds one of the three integer types.
  TAMSU_ASSIGN_OR_RETURN(const std::optional<BcfFormatSeries> series,
                         find_bcf_gt_series(path, keys, record));
  switch (series->type) {
    case BCF_BT_INT8: return any_phased_allele<std::int8_t>(path, *series);
    case BCF_BT_INT16: return any_phased_allele<std::int16_t>(path, *series);
    // int32 is the only type left after find_bcf_gt_series.
    default: return any_phased_allele<std::int32_t>(path, *series);
  }
}

}  // namespace tamsu::vcf
