/*
 * Tests variant filters compiled from JSON trees. Compilation simplifies a tree to a canonical
 * form and orders AND terms by cost. The compiled filter gives three-valued decisions from
 * metadata alone and full evaluation once genotype statistics exist. It also extracts a single
 * region for pushdown and reduces the genotype predicates of the top conjunction to a plan. The
 * small builders below produce the JSON nodes the parser accepts.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/filter/expression.hpp"
#include "core/filter/ir.hpp"
#include "test_support.hpp"

namespace tamsu::filter {
namespace {

using testing_support::CaseIndexName;

// A compact way to write filters in tests: p("maf", {{"min", 0.05}}).
Json p(const char* name, Json params = Json::object()) {
  // A predicate node carries its name and a params object, which is empty when none are given.
  return {{"op", "predicate"}, {"name", name}, {"params", std::move(params)}};
}
// Binary nodes use left and right, and not uses expr; chrom, region and id_in are predicates with
// a value or values parameter.
Json and_(Json a, Json b) { return {{"op", "and"}, {"left", std::move(a)}, {"right", std::move(b)}}; }
Json or_(Json a, Json b) { return {{"op", "or"}, {"left", std::move(a)}, {"right", std::move(b)}}; }
Json not_(Json a) { return {{"op", "not"}, {"expr", std::move(a)}}; }
Json chrom(const char* c) { return p("chrom", {{"value", c}}); }
Json region(const char* r) { return p("region", {{"value", r}}); }
Json ids(std::vector<std::string> values) { return p("id_in", {{"values", values}}); }

// On a compile error the failure is recorded and a constant-false filter is returned, so the test
// can go on.
VariantFilter compile(const Json& json) {
  auto filter = VariantFilter::from_json_value(json);
  if (!filter.ok()) ADD_FAILURE() << filter.error().display();
  return filter.ok() ? std::move(filter).value() : VariantFilter(Expr{ConstFalse{}});
}

struct SimplifyCase {
  Json filter;
  std::string expected;
};

class Simplify : public ::testing::TestWithParam<SimplifyCase> {};

// describe prints the simplified tree, so each case pins both the merging rules and the order of
// terms.
TEST_P(Simplify, GivesCanonicalTree) {
  EXPECT_EQ(describe(compile(GetParam().filter).root()), GetParam().expected);
}

// Among the cases: chrom 1 with region 1:100-200 keeps only the region, and a different chrom
// gives false. Regions 100-200 and 150-300 intersect to 150-200. id_in lists are united under or
// and intersected under and. Bounds of the same predicate merge into the tighter one, e.g. maf min
// max(0.05, 0.1) = 0.1. mac min 10 with max 5 is empty, so false. AND terms are ordered by cost.
INSTANTIATE_TEST_SUITE_P(
    Cases, Simplify,
    ::testing::Values(
        SimplifyCase{and_(chrom("1"), region("1:100-200")), "region(1:100-200)"},
        SimplifyCase{and_(region("1:100-200"), chrom("1")), "region(1:100-200)"},
        SimplifyCase{and_(chrom("2"), region("1:100-200")), "false"},
        SimplifyCase{and_(chrom("1"), chrom("2")), "false"},
        SimplifyCase{and_(region("1:100-200"), region("1:150-300")), "region(1:150-200)"},
        SimplifyCase{and_(region("1:100-200"), region("1:300-400")), "false"},
        SimplifyCase{and_(region("1:100-200"), region("2:100-200")), "false"},
        SimplifyCase{or_(ids({"a", "b"}), ids({"b", "c"})), "id_in(a,b,c)"},
        SimplifyCase{and_(ids({"a"}), ids({"b"})), "false"},
        SimplifyCase{and_(ids({"a", "b"}), ids({"b", "c"})), "id_in(b)"},
        SimplifyCase{and_(p("maf", {{"min", 0.05}}), p("maf", {{"max", 0.4}})),
                     "maf(min=0.05,max=0.4)"},
        SimplifyCase{and_(p("maf", {{"min", 0.05}}), p("maf", {{"min", 0.1}, {"max", 0.3}})),
                     "maf(min=0.1,max=0.3)"},
        SimplifyCase{and_(p("mac", {{"min", 10}}), p("mac", {{"max", 5}})), "false"},
        SimplifyCase{and_(p("qual", {{"min", 10}}), p("qual", {{"min", 30}})), "qual(min=30)"},
        SimplifyCase{and_(p("missing_rate", {{"max", 0.1}}), p("missing_rate", {{"max", 0.05}})),
                     "missing_rate(max=0.05)"},
        SimplifyCase{and_(p("biallelic"), p("snp")), "snp"},
        SimplifyCase{and_(and_(p("maf", {{"min", 0.01}}), chrom("1")), p("snp")),
                     "and(chrom(1), snp, maf(min=0.01))"},
        SimplifyCase{and_(p("polymorphic"), and_(not_(p("snp")), ids({"x"}))),
                     "and(id_in(x), not(snp), polymorphic)"},
        SimplifyCase{and_(not_(p("polymorphic")), or_(chrom("1"), chrom("2"))),
                     "and(not(polymorphic), or(chrom(1), chrom(2)))"},
        // An equal predicate merges into the later position before sorting.
        SimplifyCase{and_(and_(p("snp"), p("qual", {{"min", 1}})), p("snp")),
                     "and(qual(min=1), snp)"},
        SimplifyCase{not_(not_(p("snp"))), "snp"},
        SimplifyCase{not_(and_(chrom("1"), chrom("2"))), "true"},
        SimplifyCase{not_(or_(ids({"a"}), not_(ids({"a"})))), "not(or(id_in(a), not(id_in(a))))"},
        SimplifyCase{or_(chrom("1"), chrom("1")), "chrom(1)"},
        SimplifyCase{or_(chrom("1"), not_(and_(chrom("1"), chrom("2")))), "true"},
        SimplifyCase{or_(and_(chrom("1"), chrom("2")), and_(chrom("3"), chrom("4"))), "false"},
        SimplifyCase{or_(or_(chrom("1"), chrom("2")), or_(chrom("2"), chrom("3"))),
                     "or(chrom(1), chrom(2), chrom(3))"},
        SimplifyCase{and_(or_(chrom("1"), chrom("2")), and_(chrom("1"), region("1:5-9"))),
                     "and(region(1:5-9), or(chrom(1), chrom(2)))"}),
    CaseIndexName());

TEST(AndTermCost, FollowsTheCostTable) {
  // Each predicate's cost as the table gives it; not and or have costs of their own, not derived
  // from their children's.
  const std::pair<Json, int> cases[] = {
      {chrom("1"), 1},      {region("1:1-2"), 1},         {ids({"a"}), 2},
      {p("snp"), 3},        {p("biallelic"), 3},          {p("qual", {{"min", 1}}), 3},
      {not_(p("snp")), 6},  {not_(p("polymorphic")), 8},  {or_(chrom("1"), chrom("2")), 8},
      {p("polymorphic"), 10}, {p("mac", {{"min", 1}}), 10}, {p("missing_rate", {{"max", 1}}), 10},
  };
  for (const auto& [json, cost] : cases) {
    EXPECT_EQ(and_term_cost(compile(json).root()), cost) << json.dump();
  }
  // Constants cost nothing.
  EXPECT_EQ(and_term_cost(Expr{ConstTrue{}}), 0);
}

// A metadata view with plain fields, as a test stand-in for the readers' own views.
struct FakeView {
  // The defaults are chrom 1, pos 150, id rs1, alleles A and G, one ALT G and no QUAL; tests
  // change only the fields they need.
  std::string chrom_ = "1";
  std::uint32_t pos_ = 150;
  std::string id_ = "rs1";
  std::string a0_ = "A";
  std::string a1_ = "G";
  std::optional<std::string> alt_ = std::string("G");
  std::optional<float> qual_;

  std::string_view chrom() const { return chrom_; }
  std::uint32_t pos() const { return pos_; }
  std::string_view id() const { return id_; }
  std::string_view a0() const { return a0_; }
  std::string_view a1() const { return a1_; }
  std::optional<std::string_view> alt_alleles() const {
    return alt_ ? std::optional<std::string_view>(*alt_) : std::nullopt;
  }
  std::optional<float> qual() const { return qual_; }
};

// nullopt means the metadata alone cannot decide.
std::string tristate_text(Tristate t) { return t ? (*t ? "true" : "false") : "unknown"; }

TEST(MetadataDecision, ThreeValuedWithShortCircuit) {
  const FakeView view;
  const auto decide = [&](const Json& json) {
    return tristate_text(compile(json).metadata_decision(view));
  };
  // maf needs statistics, so it is unknown from metadata. A false chrom leaves an or unknown, and
  // a true chrom settles it.
  EXPECT_EQ(decide(or_(chrom("2"), p("maf", {{"min", 0.1}}))), "unknown");
  EXPECT_EQ(decide(or_(chrom("1"), p("maf", {{"min", 0.1}}))), "true");
  EXPECT_EQ(decide(and_(chrom("2"), p("maf", {{"min", 0.1}}))), "false");
  EXPECT_EQ(decide(and_(chrom("1"), p("maf", {{"min", 0.1}}))), "unknown");
  EXPECT_EQ(decide(not_(p("polymorphic"))), "unknown");
  EXPECT_EQ(decide(not_(chrom("2"))), "true");
  // unknown and false is false; unknown or true is true, whatever the order.
  EXPECT_EQ(decide(and_(not_(p("polymorphic")), not_(chrom("1")))), "false");
  EXPECT_EQ(decide(or_(not_(p("polymorphic")), not_(chrom("2")))), "true");
  EXPECT_EQ(decide(or_(not_(p("polymorphic")), not_(chrom("1")))), "unknown");
  // Region bounds include both ends: 150-150 contains pos 150 and 151-200 does not.
  EXPECT_EQ(decide(region("1:150-150")), "true");
  EXPECT_EQ(decide(region("1:151-200")), "false");
  EXPECT_EQ(decide(ids({"rs0", "rs1"})), "true");
  EXPECT_EQ(decide(ids({"rs10"})), "false");
}

struct AlleleCase {
  std::string a0, a1;
  std::optional<std::string> alt;
  bool snp, biallelic;
};

TEST(MetadataDecision, SnpAndBiallelicReadAlleleLengthsAndCommas) {
  const AlleleCase cases[] = {
      {"A", "T", std::string("A,T"), false, false},
      {"AT", "A", std::string("A"), false, true},
      {"A", ".", std::string("."), true, true},
      {"A", "", std::string(""), false, true},
      {"A", "G", std::nullopt, true, true},  // PLINK records have no ALT field
  };
  const VariantFilter snp = compile(p("snp"));
  const VariantFilter biallelic = compile(p("biallelic"));
  for (const AlleleCase& c : cases) {
    FakeView view;
    view.a0_ = c.a0;
    view.a1_ = c.a1;
    view.alt_ = c.alt;
    EXPECT_EQ(snp.metadata_decision(view), c.snp) << c.a0 << " " << c.a1;
    EXPECT_EQ(biallelic.metadata_decision(view), c.biallelic) << c.a0 << " " << c.a1;
  }
}

TEST(MetadataDecision, QualLessRecordsFailQualTests) {
  FakeView view;
  // With no QUAL the min test is false, not unknown, so its negation is true.
  EXPECT_EQ(compile(p("qual", {{"min", 30}})).metadata_decision(view), false);
  EXPECT_EQ(compile(not_(p("qual", {{"min", 30}}))).metadata_decision(view), true);
  view.qual_ = 30.0f;
  // A min and max of 30 both include a QUAL of exactly 30.
  EXPECT_EQ(compile(p("qual", {{"min", 30}, {"max", 30}})).metadata_decision(view), true);

  VariantRecord record{.qual = std::numeric_limits<float>::infinity()};
  // An infinite QUAL is dropped even with min 0.
  EXPECT_EQ(compile(p("qual", {{"min", 0}})).partial_decision(record), PartialDecision::drop);
}

TEST(Evaluate, StatisticsPredicatesNeedStatistics) {
  const FakeView view;
  const VariantFilter filter = compile(and_(chrom("1"), p("maf", {{"min", 0.1}})));
  // With no statistics (nullptr) a statistics predicate counts as false.
  EXPECT_FALSE(filter.evaluate(view, nullptr));
  VariantStats stats{.af = 0.2, .maf = 0.2, .mac = 4.0, .missing_rate = 0.0, .called = 10};
  EXPECT_TRUE(filter.evaluate(view, &stats));
  stats.maf = 0.05;
  EXPECT_FALSE(filter.evaluate(view, &stats));
  stats.maf.reset();
  // A missing maf makes the predicate false, and its negation true.
  EXPECT_FALSE(filter.evaluate(view, &stats));
  EXPECT_TRUE(compile(not_(p("maf", {{"min", 0.1}}))).evaluate(view, &stats));
}

TEST(Evaluate, GenotypeStatsOnlyFilters) {
  // missing_rate 0.25 fails max 0.1, but mac 3 meets min 3, so the or is true; at mac 2 both fail.
  VariantStats stats{.af = 0.3, .maf = 0.3, .mac = 3.0, .missing_rate = 0.25, .called = 5,
                     .polymorphic = true};
  const VariantFilter stats_only =
      compile(or_(p("missing_rate", {{"max", 0.1}}), p("mac", {{"min", 3}})));
  EXPECT_TRUE(stats_only.is_genotype_stats_only());
  EXPECT_EQ(stats_only.evaluate_genotype_stats(stats), true);
  stats.mac = 2.0;
  EXPECT_EQ(stats_only.evaluate_genotype_stats(stats), false);

  const VariantFilter mixed = compile(and_(chrom("1"), p("polymorphic")));
  EXPECT_FALSE(mixed.is_genotype_stats_only());
  EXPECT_TRUE(mixed.requires_genotype_stats());
  // A filter that also needs metadata gives no answer from statistics alone.
  EXPECT_EQ(mixed.evaluate_genotype_stats(stats), std::nullopt);

  const VariantFilter constant = compile(and_(chrom("1"), chrom("2")));
  // The and simplifies to a constant false, which is decided without any statistics.
  EXPECT_TRUE(constant.is_genotype_stats_only());
  EXPECT_FALSE(constant.requires_genotype_stats());
  EXPECT_EQ(constant.evaluate_genotype_stats(stats), false);
}

TEST(RegionPushdown, IsTheSingleRegionOfTheConjunction) {
  const auto pushdown = [](const Json& json) {
    // A region is pushed down only when it is a term of the top-level conjunction; or, not and a
    // bare chrom give none.
    auto region = compile(json).concrete_region_pushdown();
    return region ? region->chrom + ":" + std::to_string(region->start) + "-" +
                        std::to_string(region->end)
                  : std::string("none");
  };
  EXPECT_EQ(pushdown(and_(region("2:1-10"), p("maf", {{"min", 0.1}}))), "2:1-10");
  // chrom 2 merges into region 2:5-20 during simplification, leaving the one region.
  EXPECT_EQ(pushdown(and_(p("maf", {{"min", 0.1}}), and_(chrom("2"), region("2:5-20")))), "2:5-20");
  EXPECT_EQ(pushdown(or_(region("2:1-10"), region("3:1-10"))), "none");
  EXPECT_EQ(pushdown(chrom("2")), "none");
  EXPECT_EQ(pushdown(not_(region("2:1-10"))), "none");
}

struct PlanCase {
  Json filter;
  std::string plan;
};

class PlanDerivation : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanDerivation, ReducesTheGenotypeConjunction) {
  // The plan keeps only the genotype-statistics predicates of the top conjunction. One kept
  // predicate gives its own plan, and several give a combined plan. Metadata terms such as snp are
  // left out. An or or a not(snp) alongside them gives no plan.
  EXPECT_EQ(describe(compile(GetParam().filter).genotype_filter_plan()), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanDerivation,
    ::testing::Values(
        PlanCase{chrom("1"), "none"},
        PlanCase{and_(chrom("1"), p("polymorphic")), "polymorphic"},
        PlanCase{and_(p("mac", {{"min", 3}}), p("snp")), "mac(min=3)"},
        PlanCase{p("maf", {{"max", 0.4}}), "maf(max=0.4)"},
        PlanCase{p("missing_rate", {{"max", 0.05}}), "missing_rate(max=0.05)"},
        PlanCase{and_(p("maf", {{"min", 0.1}}), p("missing_rate", {{"max", 0.05}})),
                 "combined(maf(min=0.1) missing_rate(max=0.05))"},
        PlanCase{and_(and_(p("polymorphic"), p("mac", {{"max", 9}})), p("maf", {{"min", 0.1}})),
                 "combined(polymorphic mac(max=9) maf(min=0.1))"},
        PlanCase{or_(p("maf", {{"min", 0.1}}), p("snp")), "none"},
        PlanCase{and_(p("maf", {{"min", 0.1}}), not_(p("snp"))), "none"}),
    CaseIndexName());

TEST(PlanEvaluation, OnStatistics) {
  VariantStats stats{.af = 0.2, .maf = 0.2, .mac = 4.0, .missing_rate = 0.1, .called = 10,
                     .polymorphic = true};
  // NoPlan has no opinion.
  EXPECT_EQ(evaluate_plan_on_stats(NoPlan{}, stats), std::nullopt);
  EXPECT_EQ(evaluate_plan_on_stats(PolymorphicPlan{}, stats), true);
  EXPECT_EQ(evaluate_plan_on_stats(MacPlan{{5, std::nullopt}}, stats), false);
  EXPECT_EQ(evaluate_plan_on_stats(MafPlan{{0.2f, std::nullopt}}, stats), false);  // 0.2f > 0.2
  // As a double, 0.1f is slightly above 0.1, so a missing rate of 0.1 is within the max.
  EXPECT_EQ(evaluate_plan_on_stats(MissingRatePlan{0.1f}, stats), true);
  // mac 4 is inside 4..4, maf 0.2 is below 0.3 and the variant is polymorphic, but the missing
  // rate of 0.1 exceeds 0.05, so the plan rejects.
  EXPECT_EQ(evaluate_plan_on_stats(
                CombinedPlan{{4, 4}, {std::nullopt, 0.3f}, std::optional<float>(0.05f), true}, stats),
            false);
  stats.mac.reset();
  // With mac unknown, a mac plan rejects even a max-only bound.
  EXPECT_EQ(evaluate_plan_on_stats(MacPlan{{std::nullopt, 5}}, stats), false);
}

}  // namespace
}  // namespace tamsu::filter
