/*
 * Tests the filter compiler by parsing JSON text into a VariantFilter with from_json_value. Each
 * result is compared as one string: either the describe() text of the simplified tree, or the
 * display text of the error. Parameterized suites cover the checks on each predicate's parameters
 * and the IR's shape in both object and array form. Further tests cover parse_region, the storage
 * of thresholds as 32-bit floats, very long or very deep expressions, and a million-entry
 * identifier set matched through partial_decision.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/filter/expression.hpp"
#include "core/filter/ir.hpp"
#include "test_support.hpp"

namespace tamsu::filter {
namespace {

using testing_support::CaseIndexName;

// Compiles a filter given as JSON text; returns the simplified tree's description or
// the error's display text.
std::string compile(const std::string& json_text) {
  auto filter = VariantFilter::from_json_value(Json::parse(json_text));
  if (!filter.ok()) {
    // Every rejected filter in these cases must fail with invalid_source. A different kind records
    // a test failure, but the message is still returned so the comparison shows it.
    EXPECT_EQ(filter.error().kind(), ErrorKind::invalid_source);
    // The "error: " marker keeps an error apart from a tree description. kPrefix starts with the
    // same marker.
    return "error: " + filter.error().display();
  }
  return describe(filter->root());
}

// params_json is spliced in raw, so cases can pass a non-object such as "[]" or "5". name is not
// escaped and must not contain quotes.
std::string predicate(const std::string& name, const std::string& params_json) {
  return R"({"op":"predicate","name":")" + name + R"(","params":)" + params_json + "}";
}

// expected holds either the describe() text or the full error text, kPrefix included.
struct CompileCase {
  std::string filter;
  std::string expected;
};

class CompilePredicate : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompilePredicate, GivesTreeOrMessage) {
  EXPECT_EQ(compile(GetParam().filter), GetParam().expected);
}

// The shared start of every compile error: compile's own marker, then the display prefix of an
// invalid_source error for the filter source.
const std::string kPrefix = "error: invalid source <filter>: ";

// Notable rules pinned down here: id_in sorts its values ("b","a" gives "a,b") and accepts an
// empty list. The type check wins over the duplicate check, so ["rs1",2,"rs1"] reports
// non-strings. maf accepts min=1 and min == max. mac takes only integers up to 4294967295
// (2^32-1), and 2.0 is refused. qual accepts -0.0, which prints as -0. qual's "params" may be
// missing or a non-object, and both give the threshold error instead of the object error.
// missing_rate needs max.
INSTANTIATE_TEST_SUITE_P(
    Parameters, CompilePredicate,
    ::testing::Values(
        CompileCase{predicate("snp", "{}"), "snp"},
        CompileCase{R"({"op":"predicate","name":"snp"})",
                    kPrefix + "predicate params must be a JSON object"},
        CompileCase{predicate("biallelic", R"({"x":1})"),
                    kPrefix + "predicate does not accept parameters"},
        CompileCase{predicate("polymorphic", "[]"),
                    kPrefix + "predicate params must be a JSON object"},
        CompileCase{predicate("MAF", "{}"), kPrefix + "unknown predicate name: MAF"},
        // chrom / region / id_in
        CompileCase{predicate("chrom", R"({"value":"X"})"), "chrom(X)"},
        CompileCase{predicate("chrom", R"({"value":""})"),
                    kPrefix + "predicate parameter \"value\" must be a non-empty string"},
        CompileCase{predicate("chrom", R"({"value":1})"),
                    kPrefix + "predicate parameter \"value\" must be a non-empty string"},
        CompileCase{R"({"op":"predicate","name":"chrom"})",
                    kPrefix + "predicate params must be a JSON object"},
        CompileCase{predicate("region", R"({"value":"HLA-A:1-2"})"), "region(HLA-A:1-2)"},
        CompileCase{predicate("id_in", R"({"values":["b","a"]})"), "id_in(a,b)"},
        CompileCase{predicate("id_in", R"({"values":[]})"), "id_in()"},
        CompileCase{predicate("id_in", R"({"values":["rs1","rs1"]})"),
                    kPrefix + "predicate parameter \"values\" must not contain duplicates"},
        CompileCase{predicate("id_in", R"({"values":["rs1",2,"rs1"]})"),
                    kPrefix + "predicate parameter \"values\" must contain only strings"},
        CompileCase{predicate("id_in", R"({"values":"rs1"})"),
                    kPrefix + "predicate parameter \"values\" must be a string array"},
        // maf: rates
        CompileCase{predicate("maf", R"({"min":0.5,"max":0.1})"),
                    kPrefix + "maf predicate min must be <= max"},
        CompileCase{predicate("maf", "{}"), kPrefix + "maf predicate requires at least one threshold"},
        CompileCase{predicate("maf", R"({"min":1})"), "maf(min=1)"},
        CompileCase{predicate("maf", R"({"min":0.2,"max":0.2})"), "maf(min=0.2,max=0.2)"},
        CompileCase{predicate("maf", R"({"min":1.5})"),
                    kPrefix + "predicate parameter \"min\" must be between 0 and 1"},
        CompileCase{predicate("maf", R"({"min":null})"),
                    kPrefix + "predicate parameter \"min\" must be numeric"},
        CompileCase{predicate("maf", R"({"min":0.1,"max":"x"})"),
                    kPrefix + "predicate parameter \"max\" must be numeric"},
        CompileCase{R"({"op":"predicate","name":"maf"})",
                    kPrefix + "predicate params must be a JSON object"},
        // mac: unsigned 32-bit integers
        CompileCase{predicate("mac", R"({"min":2.0})"),
                    kPrefix + "predicate parameter \"min\" must be a non-negative integer"},
        CompileCase{predicate("mac", R"({"min":-1})"),
                    kPrefix + "predicate parameter \"min\" must be a non-negative integer"},
        CompileCase{predicate("mac", R"({"min":4294967296})"),
                    kPrefix + "predicate parameter \"min\" is out of range"},
        CompileCase{predicate("mac", R"({"min":4294967295})"), "mac(min=4294967295)"},
        CompileCase{predicate("mac", R"({"min":10,"max":5})"),
                    kPrefix + "mac predicate min must be <= max"},
        // qual: non-negative finite, "params" optional
        CompileCase{predicate("qual", R"({"min":-1})"),
                    kPrefix + "min must be a non-negative finite number"},
        CompileCase{predicate("qual", R"({"max":"9"})"),
                    kPrefix + "max must be a non-negative finite number"},
        CompileCase{predicate("qual", R"({"min":-0.0})"), "qual(min=-0)"},
        CompileCase{R"({"op":"predicate","name":"qual"})",
                    kPrefix + "qual predicate requires at least one threshold"},
        CompileCase{predicate("qual", "5"), kPrefix + "qual predicate requires at least one threshold"},
        // missing_rate
        CompileCase{predicate("missing_rate", R"({"max":0.1})"), "missing_rate(max=0.1)"},
        CompileCase{predicate("missing_rate", R"({"min":0.1})"),
                    kPrefix + "predicate parameter \"max\" is required"},
        CompileCase{predicate("missing_rate", R"({"max":-0.5})"),
                    kPrefix + "predicate parameter \"max\" must be between 0 and 1"}),
    CaseIndexName());

// Shape errors carry the "invalid filter IR: " prefix. In the array form, elements are positional,
// and the length message counts the elements after the tag. For example, ["and", x] has one
// element where two are expected.
INSTANTIATE_TEST_SUITE_P(
    Structure, CompilePredicate,
    ::testing::Values(
        CompileCase{R"({"op":"xor","left":1,"right":2})",
                    kPrefix + "invalid filter IR: unknown variant `xor`, expected one of "
                              "`predicate`, `and`, `or`, `not`"},
        CompileCase{R"({"name":"snp"})", kPrefix + "invalid filter IR: missing field `op`"},
        CompileCase{R"({"op":"predicate","params":{}})",
                    kPrefix + "invalid filter IR: missing field `name`"},
        CompileCase{R"({"op":"and","left":{"op":"predicate","name":"snp","params":{}}})",
                    kPrefix + "invalid filter IR: missing field `right`"},
        CompileCase{R"({"op":"not"})", kPrefix + "invalid filter IR: missing field `expr`"},
        CompileCase{R"(5)",
                    kPrefix + "invalid filter IR: invalid type: integer `5`, expected internally "
                              "tagged enum RawExpr"},
        CompileCase{R"({"op":3})",
                    kPrefix + "invalid filter IR: invalid type: integer `3`, expected variant "
                              "identifier"},
        CompileCase{R"(["and", ["predicate", "snp", {}]])",
                    kPrefix + "invalid filter IR: invalid length 1, expected struct variant "
                              "RawExpr::And with 2 elements"},
        CompileCase{R"(["not"])",
                    kPrefix + "invalid filter IR: invalid length 0, expected struct variant "
                              "RawExpr::Not with 1 element"},
        CompileCase{R"(["predicate"])",
                    kPrefix + "invalid filter IR: invalid length 0, expected struct variant "
                              "RawExpr::Predicate with 2 elements"},
        // The array form, with "params" left out for a predicate that takes none.
        CompileCase{R"(["or", ["predicate", "chrom", {"value": "1"}], ["not", ["predicate", "snp", {}]]])",
                    "or(chrom(1), not(snp))"},
        CompileCase{R"(["predicate", "snp"])",
                    kPrefix + "predicate params must be a JSON object"},
        // Structure problems anywhere are found before any predicate is compiled.
        CompileCase{R"({"op":"and","left":{"op":"predicate","name":"bogus"},"right":{"op":"nope"}})",
                    kPrefix + "invalid filter IR: unknown variant `nope`, expected one of "
                              "`predicate`, `and`, `or`, `not`"},
        // Predicates are compiled left before right.
        CompileCase{R"({"op":"or","left":{"op":"predicate","name":"a"},"right":{"op":"predicate","name":"b"}})",
                    kPrefix + "unknown predicate name: a"}),
    CaseIndexName());

// text is a region string. expected is either "chrom start end" or the error's display text.
struct RegionCase {
  std::string text;
  std::string expected;
};

class ParseRegion : public ::testing::TestWithParam<RegionCase> {};

// A success is flattened to space-separated fields, so one string comparison covers both outcomes.
TEST_P(ParseRegion, GivesRegionOrMessage) {
  auto region = parse_region(GetParam().text);
  const std::string got =
      region.ok() ? region->chrom + " " + std::to_string(region->start) + " " +
                        std::to_string(region->end)
                  : region.error().display();
  EXPECT_EQ(got, GetParam().expected);
}

// Unlike kPrefix, this has no "error: " marker, because this test compares display() directly.
const std::string kRegionPrefix = "invalid source <filter>: ";

// A single leading "+" is accepted on each coordinate. Coordinates are 1-based with start <= end,
// and at most 4294967295. An empty chrom gives the coordinate error. "chr1:-5-10" and
// "chr1:5-10-12" show that start and end are split at the first '-' after the colon. "HLA-A:1-2"
// shows that a '-' in the chrom is allowed.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseRegion,
    ::testing::Values(
        RegionCase{"chr1:100-200", "chr1 100 200"},
        RegionCase{"chr1:+5-+9", "chr1 5 9"},
        RegionCase{"HLA-A:1-2", "HLA-A 1 2"},
        RegionCase{"chr1:7-7", "chr1 7 7"},
        RegionCase{"1:1-4294967295", "1 1 4294967295"},
        RegionCase{"chr1:0-10", kRegionPrefix + "invalid region coordinates; expected 1-based start <= end"},
        RegionCase{"chr1:20-10", kRegionPrefix + "invalid region coordinates; expected 1-based start <= end"},
        RegionCase{":1-2", kRegionPrefix + "invalid region coordinates; expected 1-based start <= end"},
        RegionCase{"chr1:100", kRegionPrefix + "invalid region syntax; expected chrom:start-end"},
        RegionCase{"chr1-100", kRegionPrefix + "invalid region syntax; expected chrom:start-end"},
        RegionCase{"chr1:-5-10",
                   kRegionPrefix + "invalid region start coordinate: cannot parse integer from empty string"},
        RegionCase{"chr1:+-10", kRegionPrefix + "invalid region start coordinate: invalid digit found in string"},
        RegionCase{"chr1:++1-10", kRegionPrefix + "invalid region start coordinate: invalid digit found in string"},
        RegionCase{"chr1:5-x", kRegionPrefix + "invalid region end coordinate: invalid digit found in string"},
        RegionCase{"chr1:5-", kRegionPrefix + "invalid region end coordinate: cannot parse integer from empty string"},
        RegionCase{"chr1:5-10-12", kRegionPrefix + "invalid region end coordinate: invalid digit found in string"},
        RegionCase{"chr1:1-4294967296",
                   kRegionPrefix + "invalid region end coordinate: number too large to fit in target type"}),
    CaseIndexName());

// 0.1 rounds to a float slightly above 0.1 as a double, so this shows the bound is kept at float
// precision.
TEST(FilterThresholds, AreHeldAsThirtyTwoBitFloats) {
  auto filter = VariantFilter::from_json_value(Json::parse(predicate("maf", R"({"min":0.1})")));
  ASSERT_TRUE(filter.ok());
  // The root must be a Predicate holding a MafPredicate. If the shape differs, std::get throws and
  // the test fails.
  const auto& maf = std::get<MafPredicate>(std::get<Predicate>(filter->root().node));
  EXPECT_EQ(*maf.bounds.min, 0.1f);
  EXPECT_GT(static_cast<double>(*maf.bounds.min), 0.1);
}

// Builds {"op":op,"left":<acc>,"right":<leaf>} chains of the given length without
// recursion, as a caller folding a list would.
Json left_nested_chain(const char* op, int terms, const Json& leaf) {
  // With terms = 3 this yields and(and(leaf, leaf), leaf). Any terms <= 1 returns the leaf itself.
  Json acc = leaf;
  for (int i = 1; i < terms; ++i) acc = Json{{"op", op}, {"left", std::move(acc)}, {"right", leaf}};
  return acc;
}

TEST(DeepFilters, LongChainsOfOneOperatorWork) {
  Json chrom_leaf = Json::parse(predicate("chrom", R"({"value":"1"})"));
  std::vector<Json> regions;
  Json acc = Json::parse(predicate("region", R"({"value":"1:1-1"})"));
  // Builds or(or(...(region 1:1-1, 1:2-2)...), 1:10000-10000), 10,000 levels deep.
  for (int i = 2; i <= 10000; ++i) {
    Json region = Json::parse(predicate(
        "region", R"({"value":"1:)" + std::to_string(i) + "-" + std::to_string(i) + R"("})"));
    acc = Json{{"op", "or"}, {"left", std::move(acc)}, {"right", std::move(region)}};
  }
  auto filter = VariantFilter::from_json_value(acc);
  ASSERT_TRUE(filter.ok()) << filter.error().display();
  // The nested ors are flattened into one n-ary OrExpr, and the 10,000 distinct regions are all
  // kept. So a chain of one operator compiles, even though 10,000 nested nots exceed the limit in
  // the next test.
  const auto& chain = std::get<OrExpr>(filter->root().node);
  EXPECT_EQ(chain.terms.size(), 10000u);

  // Position 9999 falls in region 1:9999-9999. Position 10001 lies past the last region,
  // 1:10000-10000, so it is dropped.
  VariantRecord record{.chrom = "1", .pos = 9999};
  EXPECT_EQ(filter->partial_decision(record), PartialDecision::keep);
  record.pos = 10001;
  EXPECT_EQ(filter->partial_decision(record), PartialDecision::drop);

  // A right-nested "and" chain of 10,000 equal predicates folds into one.
  Json right = chrom_leaf;
  // Every term is the same chrom(1), so the whole right-nested and chain simplifies to that one
  // predicate.
  for (int i = 1; i < 10000; ++i) right = Json{{"op", "and"}, {"left", chrom_leaf}, {"right", std::move(right)}};
  auto merged = VariantFilter::from_json_value(right);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(describe(merged->root()), "chrom(1)");
  // The result is dereferenced without an ok() check, so a failed compile here would not be
  // reported as an assertion.
  EXPECT_EQ(describe(VariantFilter::from_json_value(left_nested_chain("and", 3, chrom_leaf))->root()),
            "chrom(1)");
}

TEST(DeepFilters, DeepAlternationFailsCleanly) {
  Json nested = Json::parse(predicate("snp", "{}"));
  // Wraps snp in 10,000 nots, far past the 1000-level limit. The test expects an error, not
  // unbounded recursion.
  for (int i = 0; i < 10000; ++i) nested = Json{{"op", "not"}, {"expr", std::move(nested)}};
  auto filter = VariantFilter::from_json_value(nested);
  ASSERT_FALSE(filter.ok());
  EXPECT_EQ(filter.error().display(),
            "invalid source <filter>: invalid filter IR: filter nesting exceeds 1000 levels");

  Json shallow = Json::parse(predicate("snp", "{}"));
  // Exactly 1000 nots are accepted, so the limit is inclusive.
  for (int i = 0; i < 1000; ++i) shallow = Json{{"op", "not"}, {"expr", std::move(shallow)}};
  auto ok = VariantFilter::from_json_value(shallow);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(describe(ok->root()), "snp");  // an even number of negations cancels
}

TEST(LargeFilters, MillionIdentifierSetCompilesAndMatches) {
  Json values = Json::array();
  // Identifiers run from "rs0" to "rs999999".
  for (int i = 0; i < 1000000; ++i) values.push_back("rs" + std::to_string(i));
  Json filter_json = {{"op", "predicate"}, {"name", "id_in"}, {"params", {{"values", values}}}};
  auto filter = VariantFilter::from_json_value(filter_json);
  ASSERT_TRUE(filter.ok());
  // "rs999999" is the last identifier in the set. "rs1000000" is one past it, so it is dropped.
  VariantRecord record{.id = "rs999999"};
  EXPECT_EQ(filter->partial_decision(record), PartialDecision::keep);
  record.id = "rs1000000";
  EXPECT_EQ(filter->partial_decision(record), PartialDecision::drop);
}

}  // namespace
}  // namespace tamsu::filter
