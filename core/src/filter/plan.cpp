/*
 * Folds each genotype filter plan into one CombinedPlan and evaluates it against measured values.
 * evaluate_plan_on_stats turns VariantStats into PlanMeasures and runs the shared
 * evaluate_combined_plan. describe renders plans for tests and diagnostics.
 */
#include "core/filter/plan.hpp"

#include "core/overloaded.hpp"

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

// Tests run in a fixed order and stop at the first failure. A bound-free range is skipped, but a
// bounded one fails when its measure is absent. For mac min=5 and a measured mac of 3, it returns
// false before maf is read.
bool evaluate_combined_plan(const CombinedPlan& tests, const PlanMeasures& measures) {
  if (tests.polymorphic && !measures.polymorphic) return false;
  if (has_bound(tests.mac) && !(measures.mac && bounds_hold(*measures.mac, tests.mac))) return false;
  if (has_bound(tests.maf) && !(measures.maf && bounds_hold(*measures.maf, tests.maf))) return false;
  // The float limit is widened to double, so a 0.1 missing rate passes max 0.1f, whose nearest
  // float value lies slightly above 0.1.
  return !tests.missing_rate_max ||
         measures.missing_rate <= static_cast<double>(*tests.missing_rate_max);
}

Tristate evaluate_plan_on_stats(const GenotypeFilterPlan& plan, const VariantStats& stats) {
  // NoPlan has no tests and would pass vacuously as an empty CombinedPlan, so it is answered as
  // unknown instead.
  if (std::holds_alternative<NoPlan>(plan)) return std::nullopt;
  PlanMeasures measures;
  measures.polymorphic = stats.polymorphic;
  if (stats.mac) measures.mac = static_cast<double>(*stats.mac);
  if (stats.maf) measures.maf = static_cast<double>(*stats.maf);
  measures.missing_rate = stats.missing_rate;
  return evaluate_combined_plan(as_combined_plan(plan), measures);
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
            // Each part except missing_rate ends in a space, and this trims the last one. With no
            // parts the text ends in '(' and stays "combined()".
            if (text.back() == ' ') text.pop_back();
            return text + ")";
          },
      },
      plan);
}

}  // namespace tamsu::filter
