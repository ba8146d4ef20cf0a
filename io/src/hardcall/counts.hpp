// Genotype-stage filtering on hard calls: counts of codes, the plan's cheap decisions,
// and the evaluators over counts and over packed 2-bit calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/filter/plan.hpp"
#include "core/filter/stats.hpp"
#include "io/hardcall/packed.hpp"

namespace tamsu {

struct HardcallCounts {
  std::uint64_t c0 = 0;  // no copy of the counted allele
  std::uint64_t c1 = 0;
  std::uint64_t c2 = 0;
  std::uint64_t missing = 0;

  Result<std::optional<std::uint32_t>> minor_allele_count() const;
  Result<bool> maf_in_range(const filter::Range<float>& bounds) const;
  double missing_rate() const;
  Result<filter::Tristate> evaluate_plan(const filter::GenotypeFilterPlan& plan) const;
};

// A genotype-stage decision, with the statistics when they were computed.
struct FilterOutcome {
  bool passed = false;
  std::optional<filter::VariantStats> stats;
};

// A keep list as a packed mask: both code bits set for every selected sample. Built once
// per read, it lets counting over a keep list run word by word with population counts,
// like counting over every sample.
struct SelectionMask {
  std::vector<std::uint64_t> words;
  std::uint64_t selected_count = 0;
};

// Fails with the "<hardcall>" error when an index is not below the sample count.
Result<SelectionMask> make_selection_mask(std::span<const std::uint64_t> selected,
                                          std::uint64_t sample_count);

// Counts codes over every sample (word by word) or over the selected samples.
Result<HardcallCounts> count_packed_hardcalls(const PackedHardcalls& calls,
                                              std::span<const std::uint64_t> selected,
                                              bool all_samples);
// Counts codes over packed words holding `sample_count` samples (bits past the last
// sample are ignored).
HardcallCounts count_hardcall_words(std::span<const std::uint64_t> words, std::uint64_t sample_count);
// The same over a mask's samples; the calls must cover the mask's sample count.
HardcallCounts count_masked_hardcalls(const PackedHardcalls& calls, const SelectionMask& mask);
bool is_masked_polymorphic(const PackedHardcalls& calls, const SelectionMask& mask);

// The polymorphic test, stopping at the second informative sample.
Result<bool> is_packed_polymorphic(const PackedHardcalls& calls,
                                   std::span<const std::uint64_t> selected, bool all_samples);

namespace detail {

// Final step of the hard-call evaluators once statistics are known.
template <class View>
Result<FilterOutcome> decide_with_stats(const filter::VariantFilter& filter, const View* view,
                                        filter::VariantStats stats) {
  bool passed = false;
  if (view != nullptr) {
    passed = filter.evaluate(*view, &stats);
  } else {
    const filter::Tristate decided = filter.evaluate_genotype_stats(stats);
    if (!decided) {
      return TamsuError::internal("genotype-stats-only fast path received metadata-dependent filter");
    }
    passed = *decided;
  }
  return FilterOutcome{passed, std::move(stats)};
}

}  // namespace detail

// `view` may be null when the filter depends on genotype statistics only.
template <class View>
Result<FilterOutcome> evaluate_hardcall_counts_filter(const HardcallCounts& counts,
                                                      const filter::VariantFilter& filter,
                                                      const filter::GenotypeFilterPlan& plan,
                                                      const View* view, bool need_stats) {
  if (!need_stats) {
    TAMSU_ASSIGN_OR_RETURN(const filter::Tristate decided, counts.evaluate_plan(plan));
    if (decided) return FilterOutcome{*decided, std::nullopt};
  }
  TAMSU_ASSIGN_OR_RETURN(filter::VariantStats stats,
                         filter::variant_stats_from_counts(counts.c0, counts.c1, counts.c2,
                                                           counts.missing));
  return detail::decide_with_stats(filter, view, std::move(stats));
}

// As above over packed calls; `selected` is ignored when `all_samples` is set.
template <class View>
Result<FilterOutcome> evaluate_packed_hardcall_filter(const PackedHardcalls& calls,
                                                      std::span<const std::uint64_t> selected,
                                                      bool all_samples,
                                                      const filter::GenotypeFilterPlan& plan,
                                                      const filter::VariantFilter& filter,
                                                      const View* view, bool need_stats) {
  if (!need_stats && std::holds_alternative<filter::PolymorphicPlan>(plan)) {
    TAMSU_ASSIGN_OR_RETURN(const bool polymorphic,
                           is_packed_polymorphic(calls, selected, all_samples));
    return FilterOutcome{polymorphic, std::nullopt};
  }
  TAMSU_ASSIGN_OR_RETURN(const HardcallCounts counts,
                         count_packed_hardcalls(calls, selected, all_samples));
  return evaluate_hardcall_counts_filter(counts, filter, plan, view, need_stats);
}

// As above, with the keep list given as a mask.
template <class View>
Result<FilterOutcome> evaluate_masked_hardcall_filter(const PackedHardcalls& calls,
                                                      const SelectionMask& mask,
                                                      const filter::GenotypeFilterPlan& plan,
                                                      const filter::VariantFilter& filter,
                                                      const View* view, bool need_stats) {
  if (!need_stats && std::holds_alternative<filter::PolymorphicPlan>(plan)) {
    return FilterOutcome{is_masked_polymorphic(calls, mask), std::nullopt};
  }
  return evaluate_hardcall_counts_filter(count_masked_hardcalls(calls, mask), filter, plan, view,
                                         need_stats);
}

}  // namespace tamsu
