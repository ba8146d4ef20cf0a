// The genotype-statistics part of a filter reduced to a conjunction of ranges, so that
// most genotype decisions need neither a statistics record nor a metadata view.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/filter/model.hpp"

namespace tamsu::filter {

struct NoPlan {
  bool operator==(const NoPlan&) const = default;
};
struct PolymorphicPlan {
  bool operator==(const PolymorphicPlan&) const = default;
};
struct MacPlan {
  Range<std::uint32_t> mac;
  bool operator==(const MacPlan&) const = default;
};
struct MafPlan {
  Range<float> maf;
  bool operator==(const MafPlan&) const = default;
};
struct MissingRatePlan {
  float max = 0.0f;
  bool operator==(const MissingRatePlan&) const = default;
};
struct CombinedPlan {
  Range<std::uint32_t> mac;
  Range<float> maf;
  std::optional<float> missing_rate_max;
  bool polymorphic = false;
  bool operator==(const CombinedPlan&) const = default;
};

using GenotypeFilterPlan =
    std::variant<NoPlan, PolymorphicPlan, MacPlan, MafPlan, MissingRatePlan, CombinedPlan>;

// The union of the plans: every present test, with an absent range meaning no test.
// Every plan but NoPlan converts to this form for evaluation.
CombinedPlan as_combined_plan(const GenotypeFilterPlan& plan);

// What a plan's tests look at, measured by whoever evaluates it (statistics, hard-call
// counts, dosage sums). Absent values fail their range tests.
struct PlanMeasures {
  bool polymorphic = false;
  std::optional<double> mac;
  std::optional<double> maf;
  double missing_rate = 0.0;
};

// The one sequence of plan tests: polymorphic, mac, maf, missing rate.
bool evaluate_combined_plan(const CombinedPlan& tests, const PlanMeasures& measures);

// Unknown only for NoPlan.
Tristate evaluate_plan_on_stats(const GenotypeFilterPlan& plan, const VariantStats& stats);

// "none", "polymorphic", "mac(min=..)", ... for tests and diagnostics.
std::string describe(const GenotypeFilterPlan& plan);

// Range tests shared by the plan evaluators: absent bounds pass; the 32-bit bounds are
// widened to 64-bit floats.
template <class T>
bool bounds_hold(double value, const Range<T>& range) {
  return (!range.min || static_cast<double>(*range.min) <= value) &&
         (!range.max || value <= static_cast<double>(*range.max));
}

template <class T>
bool has_bound(const Range<T>& range) {
  return range.min.has_value() || range.max.has_value();
}

}  // namespace tamsu::filter
