// Genotype-stage filtering on dosage values (VCF DS, BGEN probabilities, PLINK 2
// dosages).
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/filter/plan.hpp"
#include "core/filter/stats.hpp"
#include "io/hardcall/counts.hpp"

namespace tamsu {

// Running tallies for one variant's dosages: enough for the cheap plan check, but not full
// statistics.
struct DosageFilterCounts {
  double sum = 0.0;  // of the non-missing dosages
  // The values the visit reported as called.
  std::uint64_t called = 0;
  // The length of the missing-position list.
  std::uint64_t missing = 0;

  Result<filter::Tristate> evaluate_plan(const filter::GenotypeFilterPlan& plan) const;
};

Result<DosageFilterCounts> dosage_counts_for_filter(std::span<const float> values,
                                                    std::span<const std::uint64_t> missing);

// Decides one variant. When statistics are not needed, it first tries a cheap decision from
// counts. Otherwise, or when that is undecided, it computes full statistics and returns them with
// the outcome.
template <class View>
Result<FilterOutcome> evaluate_dosage_filter(std::span<const float> values,
                                             std::span<const std::uint64_t> missing,
                                             const filter::VariantFilter& filter,
                                             const View& view, bool need_stats) {
  if (!need_stats) {
    const filter::GenotypeFilterPlan& plan = filter.genotype_filter_plan();
    // A polymorphic-only plan needs only the polymorphism test, with no sums.
    if (std::holds_alternative<filter::PolymorphicPlan>(plan)) {
      TAMSU_ASSIGN_OR_RETURN(const bool polymorphic, filter::is_dosage_polymorphic(values, missing));
      return FilterOutcome{polymorphic, std::nullopt};
    }
    TAMSU_ASSIGN_OR_RETURN(const DosageFilterCounts counts, dosage_counts_for_filter(values, missing));
    TAMSU_ASSIGN_OR_RETURN(const filter::Tristate decided, counts.evaluate_plan(plan));
    // Only a decided plan returns early. An undecided one falls through to the full statistics.
    if (decided) return FilterOutcome{*decided, std::nullopt};
  }
  // Reached when statistics are asked for or the plan could not decide. The filter then evaluates
  // against these statistics.
  TAMSU_ASSIGN_OR_RETURN(filter::VariantStats stats,
                         filter::compute_dosage_variant_stats(values, missing));
  const bool passed = filter.evaluate(view, &stats);
  return FilterOutcome{passed, std::move(stats)};
}

}  // namespace tamsu
