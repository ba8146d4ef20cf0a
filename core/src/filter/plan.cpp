#include "filter/plan.hpp"

#include "overloaded.hpp"

namespace tamsu::filter {

CombinedPlan as_combined_plan(const GenotypeFilterPlan& plan) {
  CombinedPlan combined;
  std::visit(Overloaded{
                 [](const NoPlan&) {},
                 [&](const PolymorphicPlan&) { combined.polymorphic = true; },
                 [&](const MacPlan& p) { combined.mac = p.mac; },
                 [&](const MafPlan& p) { combined.maf = p.maf; },
                 [&](const MissingRatePlan& p) { combined.missing_rate_max = p.max; },
                 [&](const CombinedPlan& p) { combined = p; },
             },
             plan);
  return combined;
}

Tristate evaluate_plan_on_stats(const GenotypeFilterPlan& plan, const VariantStats& stats) {
  if (std::holds_alternative<NoPlan>(plan)) return std::nullopt;
  const CombinedPlan tests = as_combined_plan(plan);
  if (tests.polymorphic && !stats.polymorphic) return false;
  if (has_bound(tests.mac) && !(stats.mac && bounds_hold(*stats.mac, tests.mac))) return false;
  if (has_bound(tests.maf) && !(stats.maf && bounds_hold(*stats.maf, tests.maf))) return false;
  if (tests.missing_rate_max &&
      !(stats.missing_rate <= static_cast<double>(*tests.missing_rate_max))) {
    return false;
  }
  return true;
}

std::string describe(const GenotypeFilterPlan& plan) {
  return std::visit(
      Overloaded{
          [](const NoPlan&) { return std::string("none"); },
          [](const PolymorphicPlan&) { return std::string("polymorphic"); },
          [](const MacPlan& p) { return describe_range("mac", p.mac); },
          [](const MafPlan& p) { return describe_range("maf", p.maf); },
          [](const MissingRatePlan& p) { return "missing_rate(max=" + format_number(p.max) + ")"; },
          [](const CombinedPlan& p) {
            std::string text = "combined(";
            if (p.polymorphic) text += "polymorphic ";
            if (has_bound(p.mac)) text += describe_range("mac", p.mac) + " ";
            if (has_bound(p.maf)) text += describe_range("maf", p.maf) + " ";
            if (p.missing_rate_max) text += "missing_rate(max=" + format_number(*p.missing_rate_max) + ")";
            if (text.back() == ' ') text.pop_back();
            return text + ")";
          },
      },
      plan);
}

}  // namespace tamsu::filter
