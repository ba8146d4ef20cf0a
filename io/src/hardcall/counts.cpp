/*
 * Counts two-bit hard-call codes (0, 1, 2, and 3 for missing) packed 32 to a 64-bit word. It
 * counts over all samples, over a SelectionMask, or over a list of selected indices, and turns the
 * counts into allele measures for filter plans. Whole words are counted with popcount on a low-bit
 * plane and a high-bit plane, and the per-code counts are then derived from the three plane
 * totals. A mask built once by make_selection_mask lets many variants be counted by ANDing words
 * instead of indexing samples. HardcallCounts checks its totals for range before deriving the
 * minor allele count, MAF and missing rate that evaluate_plan hands to the combined plan.
 */
#include "io/hardcall/counts.hpp"

#include <algorithm>
#include <bit>

#include "core/platform.hpp"

namespace tamsu {

namespace {

// Selects the low bit of every two-bit code; shifting a word right by one first selects the high
// bits.
constexpr std::uint64_t kLowBits = 0x5555555555555555ull;
// A minor allele count at or above this does not fit the uint32 result.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

TamsuError selected_outside_error() {
  return TamsuError::invalid_source("<hardcall>",
                                    "selected sample index is outside hard-call sample count");
}

struct AlleleTotals {
  std::uint64_t called = 0;
  std::uint64_t a1 = 0;
};

// Computes called = c0 + c1 + c2 and a1 = c1 + 2*c2, each checked for overflow. The c2 bound keeps
// 2*c2 from wrapping, and the called bound keeps the later 2*called from wrapping. Example: c0=5,
// c1=3, c2=2 give called 10 and a1 7.
Result<AlleleTotals> allele_totals(const HardcallCounts& counts) {
  AlleleTotals totals;
  if (__builtin_add_overflow(counts.c0, counts.c1, &totals.called) ||
      __builtin_add_overflow(totals.called, counts.c2, &totals.called)) {
    return filter::called_count_range_error();
  }
  if (counts.c2 >= (std::uint64_t{1} << 63) ||
      __builtin_add_overflow(counts.c1, 2 * counts.c2, &totals.a1)) {
    return filter::allele_count_range_error();
  }
  if (totals.called >= (std::uint64_t{1} << 63)) return filter::allele_count_range_error();
  return totals;
}

// Population counts of the low bits, high bits and both bits of every code in the
// words; the last word is masked to the real samples.
struct CodeBitCounts {
  std::uint64_t low = 0;   // codes 1 and 3
  std::uint64_t high = 0;  // codes 2 and 3
  std::uint64_t both = 0;  // code 3
};

// `select` (when given) masks every word to the selected samples.
#if TAMSU_IFUNC_CLONES
__attribute__((target_clones("popcnt", "default")))
#endif
CodeBitCounts count_code_bits(const std::uint64_t* words, const std::uint64_t* select,
                              std::size_t word_count, std::uint64_t last_mask) {
  CodeBitCounts counts;
  // Example: codes 1, 2, 3, 0 in the first four samples give low 2 (codes 1 and 3), high 2 (codes
  // 2 and 3) and both 1 (code 3).
  const auto add_word = [&](std::uint64_t word) {
    const std::uint64_t low = word & kLowBits;
    const std::uint64_t high = (word >> 1) & kLowBits;
    counts.low += static_cast<std::uint64_t>(std::popcount(low));
    counts.high += static_cast<std::uint64_t>(std::popcount(high));
    counts.both += static_cast<std::uint64_t>(std::popcount(low & high));
  };
  // With no words, zero counts come back without reading words, select or last_mask.
  if (word_count == 0) return counts;
  if (select == nullptr) {
    for (std::size_t w = 0; w + 1 < word_count; ++w) add_word(words[w]);
  } else {
    for (std::size_t w = 0; w + 1 < word_count; ++w) add_word(words[w] & select[w]);
    // The selection's last word is folded into last_mask, so the final word is masked both to the
    // real samples and to the selection.
    last_mask &= select[word_count - 1];
  }
  add_word(words[word_count - 1] & last_mask);
  return counts;
}

HardcallCounts counts_from_code_bits(const CodeBitCounts& bits, std::uint64_t samples) {
  HardcallCounts counts;
  counts.missing = bits.both;
  // Low counts codes 1 and 3, so removing the code-3 total leaves code 1; c0 is what remains of
  // `samples`. With the four codes above and samples = 4, this gives c0=1, c1=1, c2=1 and
  // missing=1.
  counts.c1 = bits.low - bits.both;
  counts.c2 = bits.high - bits.both;
  counts.c0 = samples - counts.c1 - counts.c2 - counts.missing;
  return counts;
}

HardcallCounts count_all_samples(const PackedHardcalls& calls) {
  return count_hardcall_words(calls.words, calls.sample_count);
}

Result<HardcallCounts> count_selected_samples(const PackedHardcalls& calls,
                                              std::span<const std::uint64_t> selected) {
  // Summing the code bits keeps the loop free of a read-modify-write on a counter table.
  CodeBitCounts bits;
  const std::uint64_t* words = calls.words.data();
  for (const std::uint64_t s : selected) {
    if (s >= calls.sample_count) return selected_outside_error();
    const std::uint64_t code = (words[s / kSamplesPerWord] >> (2 * (s % kSamplesPerWord))) & 3;
    bits.low += code & 1;
    bits.high += code >> 1;
    // (code + 1) >> 2 is 1 only for code 3, matching the both plane.
    bits.both += (code + 1) >> 2;
  }
  // The sample total is the list size, so an index listed twice is counted twice.
  return counts_from_code_bits(bits, selected.size());
}

// `select` (when given) restricts the scan to the selected samples.
bool words_polymorphic(const PackedHardcalls& calls, const std::uint64_t* select) {
  // A code 0 or 1 has its high bit clear (and is not missing); a code 1 or 2 has its
  // two bits different.
  bool seen_low = false;
  bool seen_high = false;
  const std::size_t word_count = calls.words.size();
  for (std::size_t w = 0; w < word_count; ++w) {
    // Valid has one bit per sample, at its low-bit position. Padding past sample_count is masked
    // off in the last word, and a mask word (both bits per sample) narrows it further.
    std::uint64_t valid =
        w + 1 == word_count ? last_word_mask(calls.sample_count) & kLowBits : kLowBits;
    if (select != nullptr) valid &= select[w];
    const std::uint64_t word = calls.words[w];
    const std::uint64_t low = word & kLowBits;
    const std::uint64_t high = (word >> 1) & kLowBits;
    // seen_low records a code 0 or 1 and seen_high a code 1 or 2. Both together mean a 1, or a 0
    // and a 2, while code 3 sets neither. Only 0s, only 2s, or only missing calls stay false.
    seen_low = seen_low || (~high & valid) != 0;
    seen_high = seen_high || ((low ^ high) & valid) != 0;
    if (seen_low && seen_high) return true;
  }
  return false;
}

Result<bool> selected_samples_polymorphic(const PackedHardcalls& calls,
                                          std::span<const std::uint64_t> selected) {
  bool seen0 = false;
  bool seen2 = false;
  for (const std::uint64_t s : selected) {
    if (s >= calls.sample_count) return selected_outside_error();
    const std::uint64_t code = calls.code_at(s);
    // The same rule by index: a het call decides at once, a 0 and a 2 together decide, and code 3
    // is ignored.
    if (code == 1) return true;
    if (code == 0) {
      if (seen2) return true;
      seen0 = true;
    } else if (code == 2) {
      if (seen0) return true;
      seen2 = true;
    }
  }
  return false;
}

}  // namespace

Result<SelectionMask> make_selection_mask(std::span<const std::uint64_t> selected,
                                          std::uint64_t sample_count) {
  SelectionMask mask;
  mask.words.assign(packed_word_count(sample_count), 0);
  for (const std::uint64_t s : selected) {
    if (s >= sample_count) return selected_outside_error();
    // Both bits of the sample's code are set, so ANDing keeps the whole code. Example: sample 33
    // sets bits 2 and 3 of word 1.
    mask.words[s / kSamplesPerWord] |= std::uint64_t{3} << (2 * (s % kSamplesPerWord));
  }
  mask.selected_count = selected.size();
  return mask;
}

HardcallCounts count_hardcall_words(std::span<const std::uint64_t> words, std::uint64_t sample_count) {
  // Words beyond those needed for sample_count are ignored.
  const std::size_t word_count = std::min<std::size_t>(words.size(), packed_word_count(sample_count));
  return counts_from_code_bits(
      count_code_bits(words.data(), nullptr, word_count, last_word_mask(sample_count)), sample_count);
}

HardcallCounts count_masked_hardcalls(const PackedHardcalls& calls, const SelectionMask& mask) {
  // The mask is read for as many words as calls holds, so it must be built for the same sample
  // count.
  return counts_from_code_bits(count_code_bits(calls.words.data(), mask.words.data(),
                                               calls.words.size(), last_word_mask(calls.sample_count)),
                               mask.selected_count);
}

bool is_masked_polymorphic(const PackedHardcalls& calls, const SelectionMask& mask) {
  return words_polymorphic(calls, mask.words.data());
}

Result<std::optional<std::uint32_t>> HardcallCounts::minor_allele_count() const {
  TAMSU_ASSIGN_OR_RETURN(const AlleleTotals totals, allele_totals(*this));
  if (totals.called == 0) return std::optional<std::uint32_t>();
  // Example: called 10 and a1 7 give min(7, 20 - 7) = 7. With no called samples the optional stays
  // empty.
  const std::uint64_t minor = std::min(totals.a1, 2 * totals.called - totals.a1);
  if (minor >= kU32Limit) return filter::minor_allele_count_range_error();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(minor));
}

Result<bool> HardcallCounts::maf_in_range(const filter::Range<float>& bounds) const {
  TAMSU_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> minor, minor_allele_count());
  // A variant without called samples never lies in range. Otherwise the MAF is minor / (2 *
  // called), e.g. 7 / 20 = 0.35.
  if (!minor) return false;
  const std::uint64_t called = c0 + c1 + c2;
  const double maf = static_cast<double>(*minor) / static_cast<double>(2 * called);
  return filter::bounds_hold(maf, bounds);
}

double HardcallCounts::missing_rate() const {
  const std::uint64_t called = c0 + c1 + c2;
  const std::uint64_t total = called + missing;
  // Missing over called plus missing, and 0 when there are no samples at all.
  return total == 0 ? 0.0 : static_cast<double>(missing) / static_cast<double>(total);
}

Result<filter::Tristate> HardcallCounts::evaluate_plan(
    const filter::GenotypeFilterPlan& plan) const {
  // NoPlan yields an empty Tristate, leaving the decision open.
  if (std::holds_alternative<filter::NoPlan>(plan)) return filter::Tristate();
  const filter::CombinedPlan tests = filter::as_combined_plan(plan);
  filter::PlanMeasures measures;
  // The allele counts are checked for range only when a test needs them.
  if (tests.polymorphic || filter::has_bound(tests.mac) || filter::has_bound(tests.maf)) {
    TAMSU_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> minor, minor_allele_count());
    // When no sample is called, polymorphic, mac and maf stay at their defaults, and only
    // missing_rate is set.
    if (minor) {
      measures.polymorphic = *minor != 0;
      measures.mac = static_cast<double>(*minor);
      measures.maf = static_cast<double>(*minor) / static_cast<double>(2 * (c0 + c1 + c2));
    }
  }
  measures.missing_rate = missing_rate();
  return filter::Tristate(filter::evaluate_combined_plan(tests, measures));
}

Result<HardcallCounts> count_packed_hardcalls(const PackedHardcalls& calls,
                                              std::span<const std::uint64_t> selected,
                                              bool all_samples) {
  if (all_samples) return count_all_samples(calls);
  return count_selected_samples(calls, selected);
}

Result<bool> is_packed_polymorphic(const PackedHardcalls& calls,
                                   std::span<const std::uint64_t> selected, bool all_samples) {
  if (all_samples) return words_polymorphic(calls, nullptr);
  return selected_samples_polymorphic(calls, selected);
}

}  // namespace tamsu
