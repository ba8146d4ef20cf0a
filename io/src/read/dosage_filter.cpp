/*
 * Tallies one variant's called dosages and tries to decide the genotype-stage filter plan from
 * those tallies alone, without building full variant statistics. dosage_counts_for_filter sums and
 * counts the values the visit reports as called. DosageFilterCounts::evaluate_plan turns the
 * counts into the minor-allele count, the frequency, polymorphism and the missing rate, then hands
 * them to the combined plan.
 */
#include "io/read/dosage_filter.hpp"

#include <algorithm>

namespace tamsu {

namespace {

// 2^32: the allele measures are computed only while called stays below this.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

}  // namespace

Result<DosageFilterCounts> dosage_counts_for_filter(std::span<const float> values,
                                                    std::span<const std::uint64_t> missing) {
  DosageFilterCounts counts;
  TAMSU_TRY(filter::visit_called_dosages(values, missing, [&](float value) {
    counts.sum += static_cast<double>(value);
    ++counts.called;
    return true;
  }));
  // The length of the missing-position list, not something the visit counted.
  counts.missing = missing.size();
  return counts;
}

Result<filter::Tristate> DosageFilterCounts::evaluate_plan(
    const filter::GenotypeFilterPlan& plan) const {
  // No plan gives an empty Tristate, so the caller falls back to full statistics.
  if (std::holds_alternative<filter::NoPlan>(plan)) return filter::Tristate();
  const filter::CombinedPlan tests = filter::as_combined_plan(plan);
  filter::PlanMeasures measures;
  if (tests.polymorphic || filter::has_bound(tests.mac) || filter::has_bound(tests.maf)) {
    if (called >= kU32Limit) return filter::called_count_range_error();
    if (called != 0) {
      // Two alleles per called sample. For example, called 10 and sum 3 give a total of 20, dmac
      // min(3, 17) = 3, polymorphic true and maf 0.15.
      const double allele_total = 2.0 * static_cast<double>(called);
      const double dmac = std::min(sum, allele_total - sum);
      measures.polymorphic = dmac > 0.0;
      measures.mac = dmac;
      measures.maf = dmac / allele_total;
    }
  }
  if (tests.missing_rate_max) {
    std::uint64_t total = 0;
    // The denominator is called plus missing. With no genotypes at all, the rate is 0.
    if (__builtin_add_overflow(called, missing, &total)) return filter::genotype_count_range_error();
    measures.missing_rate =
        total == 0 ? 0.0 : static_cast<double>(missing) / static_cast<double>(total);
  }
  return filter::Tristate(filter::evaluate_combined_plan(tests, measures));
}

}  // namespace tamsu
