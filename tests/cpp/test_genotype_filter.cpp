/*
 * Tests the genotype side of filtering: statistics from hard-call counts and from dosage values,
 * and counting and polymorphism checks on bit-packed hard calls. It also covers the plans that
 * decide a filter from counts alone, and the evaluators that fall back to full statistics and the
 * record view. The last tests cover the variant window state that turns pass decisions into skip,
 * keep or stop. Hard calls are 2-bit codes (0, 1 and 2, with 3 as missing), packed four per byte
 * by packed(). count_codes is the plain per-sample reference they are checked against.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "io/read/dosage_filter.hpp"
#include "core/filter/stats.hpp"
#include "io/hardcall/counts.hpp"
#include "io/read/window.hpp"
#include "core/filter/ir.hpp"

namespace tamsu {
namespace {

using filter::Json;
using filter::VariantFilter;
using filter::VariantRecordView;
using filter::VariantStats;

// Unlike the compiler test's helper, this one expects success and returns the filter itself.
VariantFilter compile(const std::string& json_text) {
  auto compiled = VariantFilter::from_json_value(Json::parse(json_text));
  EXPECT_TRUE(compiled.ok());
  return std::move(compiled).value();
}

TEST(StatsFromCounts, FollowTheFormulas) {
  // Arguments are (c0, c1, c2, missing). For (3,1,0,1), called = 4 and the alt allele count is c1
  // + 2*c2 = 1. That gives af = 1/8 = 0.125, maf = 0.125, mac = 1, and missing_rate = 1/(4+1) =
  // 0.2.
  auto stats = filter::variant_stats_from_counts(3, 1, 0, 1);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->called, 4u);
  EXPECT_EQ(stats->mac, 1.0);
  EXPECT_EQ(stats->af, 0.125);
  EXPECT_EQ(stats->maf, 0.125);
  EXPECT_EQ(stats->missing_rate, 0.2);
  EXPECT_TRUE(stats->polymorphic);

  // All hom-alt: af = 10/10 = 1, so the minor side is empty, giving maf 0 and mac 0, and the
  // variant is not polymorphic.
  stats = filter::variant_stats_from_counts(0, 0, 5, 0);
  EXPECT_EQ(stats->af, 1.0);
  EXPECT_EQ(stats->maf, 0.0);
  EXPECT_EQ(stats->mac, 0.0);
  EXPECT_FALSE(stats->polymorphic);

  // With no called genotypes, af and mac have no value, but missing_rate is still 4/4.
  stats = filter::variant_stats_from_counts(0, 0, 0, 4);
  EXPECT_FALSE(stats->af.has_value());
  EXPECT_FALSE(stats->mac.has_value());
  EXPECT_EQ(stats->missing_rate, 1.0);

  // With no genotypes at all, missing_rate is 0 instead of a division by zero.
  stats = filter::variant_stats_from_counts(0, 0, 0, 0);
  EXPECT_EQ(stats->missing_rate, 0.0);
}

TEST(StatsFromCounts, GuardTheirRanges) {
  const std::uint64_t big = std::uint64_t{1} << 32;
  const std::uint64_t max = ~std::uint64_t{0};
  // {max,1,0,0} overflows the called sum. {1,0,0,max} overflows only once missing is added. A
  // called count of 2^32 is already past the 32-bit range.
  const std::pair<std::vector<std::uint64_t>, const char*> cases[] = {
      {{max, 1, 0, 0}, "called genotype count exceeds supported metadata range"},
      {{1, 0, 0, max}, "genotype count exceeds supported metadata range"},
      {{big, 0, 0, 0}, "called genotype count exceeds supported metadata range"},
  };
  for (const auto& [c, message] : cases) {
    auto stats = filter::variant_stats_from_counts(c[0], c[1], c[2], c[3]);
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error().display(), std::string("invalid source <filter>: ") + message);
  }
}

TEST(DosageStats, FollowTheFormulasAndRejectOutOfRangeValues) {
  // Sum 2 over 2 called: af = 2/(2*2) = 0.5, and mac = min(2, 4-2) = 2.
  const std::vector<float> values{0.5f, 1.5f};
  auto stats = filter::compute_dosage_variant_stats(values, {});
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->af, 0.5);
  EXPECT_EQ(stats->maf, 0.5);
  EXPECT_EQ(stats->mac, 2.0);
  EXPECT_TRUE(stats->polymorphic);

  // Index 0 is missing, so its 9.0 is neither range-checked nor counted. That leaves called 2, sum
  // 0.25, mac = min(0.25, 3.75) = 0.25, and missing_rate 1/3.
  const std::vector<float> with_missing{9.0f, 0.25f, 0.0f};
  const std::vector<std::uint64_t> missing{0};
  stats = filter::compute_dosage_variant_stats(with_missing, missing);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->called, 2u);
  EXPECT_EQ(stats->mac, 0.25);
  EXPECT_DOUBLE_EQ(stats->missing_rate, 1.0 / 3.0);

  // Values outside [0, 2] are rejected, NaN included, and the offending value is printed in plain
  // decimal. Even one float step above 2 (2.0000002) fails.
  const std::pair<std::vector<float>, const char*> bad[] = {
      {{0.0f, 2.5f}, "2.5"},
      {{std::nanf("")}, "NaN"},
      {{-0.125f}, "-0.125"},
      {{1e20f}, "100000000000000000000"},
      {{2.0000002f}, "2.0000002"},
      {{-1.5e-7f}, "-0.00000015"},
      {{-0.0f - 1.0f}, "-1"},
  };
  for (const auto& [vals, observed] : bad) {
    auto failed = filter::compute_dosage_variant_stats(vals, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(),
              std::string("invalid source <filter>: dosage statistics require values in [0, 2]; "
                          "observed ") + observed);
  }
  // Missing indices must be strictly increasing and smaller than the number of values.
  const std::vector<std::uint64_t> unsorted{1, 1};
  EXPECT_EQ(filter::compute_dosage_variant_stats(values, unsorted).error().display(),
            "invalid source <filter>: missing genotype indices must be sorted and unique");
  const std::vector<std::uint64_t> outside{2};
  EXPECT_EQ(filter::compute_dosage_variant_stats(values, outside).error().display(),
            "invalid source <filter>: missing genotype index is outside variant values");
}

// The result is returned as soon as it is known, so values are range-checked only up to that
// point.
TEST(DosagePolymorphic, StopsAtTheDecidingValue) {
  EXPECT_EQ(filter::is_dosage_polymorphic(std::vector<float>{0, 0, 0.2f}, {}).value(), true);
  EXPECT_EQ(filter::is_dosage_polymorphic(std::vector<float>{2, 2}, {}).value(), false);
  EXPECT_EQ(filter::is_dosage_polymorphic(std::vector<float>{0, 3}, {}).error().display(),
            "invalid source <filter>: dosage statistics require values in [0, 2]; observed 3");
  // Values after the deciding one are not examined.
  EXPECT_EQ(filter::is_dosage_polymorphic(std::vector<float>{1, 3}, {}).value(), true);
  const std::vector<std::uint64_t> missing{1};
  // The 0.5 sits at a missing index and is skipped, which leaves only 2s.
  EXPECT_EQ(filter::is_dosage_polymorphic(std::vector<float>{2, 0.5f, 2}, missing).value(), false);
}

// Packs codes four per byte, first sample in the low bits.
PackedHardcalls packed(const std::vector<int>& codes) {
  // The byte count rounds up, so 5 codes take 2 bytes. Code i lands in bits 2*(i%4), so codes
  // {1,2} give byte 0b1001. The sample count passed to load_payload marks the unused bits of the
  // last byte as padding.
  std::vector<std::uint8_t> bytes((codes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < codes.size(); ++i) bytes[i / 4] |= codes[i] << (2 * (i % 4));
  PackedHardcalls calls;
  calls.load_payload(bytes, codes.size());
  return calls;
}

// Only the indices in sel are counted. Any code other than 0, 1 or 2 counts as missing.
HardcallCounts count_codes(const std::vector<int>& codes, const std::vector<std::uint64_t>& sel) {
  HardcallCounts counts;
  for (std::uint64_t s : sel) {
    const int code = codes[s];
    (code == 0 ? counts.c0 : code == 1 ? counts.c1 : code == 2 ? counts.c2 : counts.missing)++;
  }
  return counts;
}

// The fixed seed keeps the random codes reproducible. The sizes straddle 32 samples and include 0
// and 1.
TEST(PackedCounts, AgreeWithPerSampleCountingAtEverySize) {
  std::mt19937 rng(7);
  for (std::size_t n : {0, 1, 31, 32, 33, 95, 1000}) {
    std::vector<int> codes(n);
    for (int& code : codes) code = static_cast<int>(rng() % 4);
    const PackedHardcalls calls = packed(codes);
    std::vector<std::uint64_t> all(n), half;
    for (std::size_t i = 0; i < n; ++i) {
      all[i] = i;
      if (i % 2) half.push_back(i);
    }
    for (const auto* selection : {&all, &half}) {
      // The all-samples flag is set only when the selection really is every sample, so that path
      // sees a matching selection.
      const bool all_samples = selection == &all;
      // Three routes must agree with the reference: the index path, the mask path, and per-sample
      // counting.
      auto counts = count_packed_hardcalls(calls, *selection, all_samples);
      ASSERT_TRUE(counts.ok());
      const HardcallCounts masked =
          count_masked_hardcalls(calls, make_selection_mask(*selection, n).value());
      const HardcallCounts want = count_codes(codes, *selection);
      for (const HardcallCounts& got : {*counts, masked}) {
        EXPECT_EQ(got.c0, want.c0) << n;
        EXPECT_EQ(got.c1, want.c1) << n;
        EXPECT_EQ(got.c2, want.c2) << n;
        EXPECT_EQ(got.missing, want.missing) << n;
      }
    }
  }
}

TEST(PackedCounts, RejectSelectionsOutsideTheSampleCount) {
  const PackedHardcalls calls = packed({0, 1, 2});
  // Index 3 is one past the 3 samples. Both a polymorphic plan and a mac plan must report the bad
  // index instead of returning a decision.
  const std::vector<std::uint64_t> selection{3};
  for (bool polymorphic_plan : {false, true}) {
    const VariantFilter filter = compile(polymorphic_plan
                                             ? R"({"op":"predicate","name":"polymorphic","params":{}})"
                                             : R"({"op":"predicate","name":"mac","params":{"min":1}})");
    auto outcome = evaluate_packed_hardcall_filter<VariantRecordView>(
        calls, selection, false, filter.genotype_filter_plan(), filter, nullptr, false);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().display(),
              "invalid source <hardcall>: selected sample index is outside hard-call sample count");
  }
}

struct PolymorphicCase {
  std::vector<int> codes;
  bool expected;
};

TEST(PackedPolymorphic, NeedsBothAlleles) {
  // Polymorphic needs both alleles among called samples. Two hom-ref-only or hom-alt-only sets are
  // false, a het alone is true, and missing (3) never counts. The 40-zero case runs past 32
  // samples.
  const PolymorphicCase cases[] = {
      {{0, 0, 0}, false}, {{2, 2, 3}, false}, {{3, 3}, false}, {{0, 3, 2}, true},
      {{3, 1}, true},     {{}, false},
      // Informative samples in different words.
      {std::vector<int>(40, 0), false},
  };
  for (const auto& c : cases) {
    const PackedHardcalls calls = packed(c.codes);
    std::vector<std::uint64_t> all(c.codes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    EXPECT_EQ(is_packed_polymorphic(calls, all, true).value(), c.expected);
    EXPECT_EQ(is_packed_polymorphic(calls, all, false).value(), c.expected);
    EXPECT_EQ(is_masked_polymorphic(calls, make_selection_mask(all, all.size()).value()),
              c.expected);
  }
  // Samples 0 to 38 are hom-ref and sample 39 is hom-alt, so polymorphism only shows when sample
  // 39 is selected together with an earlier one.
  std::vector<int> spread(40, 0);
  spread[39] = 2;
  const PackedHardcalls calls = packed(spread);
  // With the all-samples flag set, the empty selection is ignored and every sample is used.
  // Without the flag, the same empty selection yields false.
  EXPECT_TRUE(is_packed_polymorphic(calls, {}, true).value());
  EXPECT_FALSE(is_packed_polymorphic(calls, std::vector<std::uint64_t>{0, 1}, false).value());
  EXPECT_FALSE(is_packed_polymorphic(calls, {}, false).value());
  const std::vector<std::uint64_t> first_and_last{0, 39};
  EXPECT_TRUE(is_masked_polymorphic(calls, make_selection_mask(first_and_last, 40).value()));
  EXPECT_FALSE(is_masked_polymorphic(calls, make_selection_mask({}, 40).value()));
  // A mask index equal to the sample count (40 of 40) is rejected.
  EXPECT_FALSE(make_selection_mask(std::vector<std::uint64_t>{40}, 40).ok());
}

TEST(HardcallCountsPlan, DecidesWithoutStatistics) {
  // Called 4, alt allele count 1, total 5, so mac 1, maf 0.125 and missing_rate 0.2.
  const HardcallCounts counts{.c0 = 3, .c1 = 1, .c2 = 0, .missing = 1};  // mac 1, maf 0.125
  const auto plan_answer = [&](const std::string& json) {
    return counts.evaluate_plan(compile(json).genotype_filter_plan()).value();
  };
  // Each bound is inclusive, so mac in [1,1] and missing_rate <= 0.2 pass, while maf >= 0.2 fails
  // against 0.125.
  EXPECT_EQ(plan_answer(R"({"op":"predicate","name":"mac","params":{"min":1,"max":1}})"), true);
  EXPECT_EQ(plan_answer(R"({"op":"predicate","name":"maf","params":{"min":0.2}})"), false);
  EXPECT_EQ(plan_answer(R"({"op":"predicate","name":"missing_rate","params":{"max":0.2}})"), true);
  EXPECT_EQ(plan_answer(R"({"op":"predicate","name":"polymorphic","params":{}})"), true);
  // chrom depends on metadata, so the plan gives no answer (nullopt) instead of a decision.
  EXPECT_EQ(plan_answer(R"({"op":"predicate","name":"chrom","params":{"value":"1"}})"),
            std::nullopt);

  const HardcallCounts all_missing{.missing = 4};
  // With nothing called, mac has no value and maf can satisfy no range, not even min 0.
  EXPECT_EQ(all_missing.minor_allele_count().value(), std::nullopt);
  EXPECT_EQ(all_missing.missing_rate(), 1.0);
  EXPECT_EQ(all_missing.maf_in_range({0.0f, std::nullopt}).value(), false);
}

TEST(HardcallEvaluator, FallsBackToStatisticsAndTheView) {
  VariantRecord record{.chrom = "1", .id = "rs1", .a0 = "A", .a1 = "G", .pos = 5};
  const VariantRecordView view(record);
  const HardcallCounts counts{.c0 = 3, .c1 = 1, .c2 = 0, .missing = 1};

  // A plan decides alone: no statistics are computed.
  const VariantFilter maf = compile(R"({"op":"predicate","name":"maf","params":{"min":0.1}})");
  // maf 0.125 >= 0.1 is decided by the plan alone.
  auto outcome = evaluate_hardcall_counts_filter(counts, maf, maf.genotype_filter_plan(), &view, false);
  EXPECT_TRUE(outcome->passed);
  EXPECT_FALSE(outcome->stats.has_value());
  // Asking for statistics always computes them.
  outcome = evaluate_hardcall_counts_filter(counts, maf, maf.genotype_filter_plan(), &view, true);
  EXPECT_TRUE(outcome->passed);
  ASSERT_TRUE(outcome->stats.has_value());
  EXPECT_EQ(outcome->stats->mac, 1.0);

  // or(maf, snp) has no plan: full statistics and the view decide.
  const VariantFilter either = compile(
      R"({"op":"or","left":{"op":"predicate","name":"maf","params":{"min":0.2}},"right":{"op":"predicate","name":"snp","params":{}}})");
  // The variant passes through snp on the A/G record, because maf 0.125 is below 0.2. Statistics
  // are still filled in, since the full statistics path ran.
  EXPECT_EQ(describe(either.genotype_filter_plan()), "none");
  outcome = evaluate_hardcall_counts_filter(counts, either, either.genotype_filter_plan(), &view, false);
  EXPECT_TRUE(outcome->passed);
  EXPECT_TRUE(outcome->stats.has_value());

  // Without a view, a filter that needs metadata is a reader bug.
  outcome = evaluate_hardcall_counts_filter<VariantRecordView>(
      counts, either, either.genotype_filter_plan(), nullptr, false);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::internal);
  EXPECT_EQ(outcome.error().display(),
            "genotype-stats-only fast path received metadata-dependent filter");

  // not(polymorphic) needs no metadata, so a null view is fine. The counts are polymorphic, so the
  // variant fails.
  const VariantFilter stats_only = compile(
      R"({"op":"not","expr":{"op":"predicate","name":"polymorphic","params":{}}})");
  outcome = evaluate_hardcall_counts_filter<VariantRecordView>(
      counts, stats_only, stats_only.genotype_filter_plan(), nullptr, false);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->passed);
}

TEST(DosageEvaluator, UsesPlanThenStatistics) {
  VariantRecord record{.chrom = "1", .a0 = "A", .a1 = "G", .pos = 5};
  const VariantRecordView view(record);
  // Index 2 is missing, so called 2 and sum 2. That gives mac 2, maf 0.5 and missing_rate 1/3.
  const std::vector<float> values{0.5f, 1.5f, 0.0f};
  const std::vector<std::uint64_t> missing{2};

  const VariantFilter poly = compile(R"({"op":"predicate","name":"polymorphic","params":{}})");
  // The polymorphic plan decides directly, so no statistics are built.
  auto outcome = evaluate_dosage_filter(values, missing, poly, view, false);
  EXPECT_TRUE(outcome->passed);
  EXPECT_FALSE(outcome->stats.has_value());

  const VariantFilter mac = compile(R"({"op":"predicate","name":"mac","params":{"min":2,"max":2}})");
  outcome = evaluate_dosage_filter(values, missing, mac, view, false);
  EXPECT_TRUE(outcome->passed);
  const VariantFilter rate =
      compile(R"({"op":"predicate","name":"missing_rate","params":{"max":0.3}})");
  // 1/3 exceeds 0.3, so the variant fails.
  EXPECT_FALSE(evaluate_dosage_filter(values, missing, rate, view, false)->passed);

  // chrom "2" does not match the record's "1", so maf >= 0.5 decides. Its computed statistics are
  // returned.
  const VariantFilter chrom_or_maf = compile(
      R"({"op":"or","left":{"op":"predicate","name":"chrom","params":{"value":"2"}},"right":{"op":"predicate","name":"maf","params":{"min":0.5}}})");
  outcome = evaluate_dosage_filter(values, missing, chrom_or_maf, view, false);
  EXPECT_TRUE(outcome->passed);
  ASSERT_TRUE(outcome->stats.has_value());
  EXPECT_EQ(outcome->stats->maf, 0.5);

  const std::vector<float> bad{2.5f};
  // 2.5 is out of range, so even the mac plan fails instead of deciding.
  EXPECT_FALSE(evaluate_dosage_filter(bad, {}, mac, view, false).ok());
}

TEST(DosageCounts, PlanTestsOnFractionalCounts) {
  // With nothing called, the mac plan (max 5) is false, and missing_rate 3/3 = 1 meets max 1.
  const DosageFilterCounts none_called{.sum = 0.0, .called = 0, .missing = 3};
  const filter::GenotypeFilterPlan mac_plan = filter::MacPlan{{std::nullopt, 5}};
  EXPECT_EQ(none_called.evaluate_plan(mac_plan).value(), false);
  EXPECT_EQ(none_called.evaluate_plan(filter::MissingRatePlan{1.0f}).value(), true);
  // af = 3.5/4 = 0.875, so maf is 0.125 and falls inside [0.125, 0.125]. mac = min(3.5, 4-3.5) =
  // 0.5, which is below min 1.
  const DosageFilterCounts counts{.sum = 3.5, .called = 2, .missing = 0};  // dmac 0.5
  EXPECT_EQ(counts.evaluate_plan(filter::MafPlan{{0.125f, 0.125f}}).value(), true);
  EXPECT_EQ(counts.evaluate_plan(filter::MacPlan{{1, std::nullopt}}).value(), false);
  // A called count of 2^32 is rejected before the plan is evaluated.
  const DosageFilterCounts huge{.sum = 1.0, .called = std::uint64_t{1} << 32, .missing = 0};
  EXPECT_EQ(huge.evaluate_plan(filter::PolymorphicPlan{}).error().display(),
            "invalid source <filter>: called genotype count exceeds supported metadata range");
}

std::string window_trace(std::optional<VariantWindow> window, int variants) {
  // Records one character per variant: K for keep, s for skip and X for stop. '!' and '?' mark
  // outcomes the trace does not expect.
  RetainedVariantState state(window);
  ReadDiagnostics diagnostics;
  std::string trace;
  for (int i = 0; i < variants; ++i) {
    // Alternate the two paths by which a variant can pass.
    char step = '?';
    // Even variants pass from metadata alone. Odd ones defer to genotypes and then pass there, so
    // both counting paths are exercised.
    if (i % 2 == 0) {
      switch (state.metadata_decision(filter::PartialDecision::keep, diagnostics)) {
        case MetadataRetention::decode_and_keep: step = 'K'; break;
        case MetadataRetention::skip: step = 's'; break;
        case MetadataRetention::stop: step = 'X'; break;
        case MetadataRetention::decode_and_decide: step = '!'; break;
      }
    } else {
      EXPECT_EQ(state.metadata_decision(filter::PartialDecision::needs_genotype, diagnostics),
                MetadataRetention::decode_and_decide);
      switch (state.genotype_decision(true, diagnostics)) {
        case VariantAction::keep: step = 'K'; break;
        case VariantAction::skip: step = 's'; break;
        case VariantAction::stop: step = 'X'; break;
      }
    }
    trace += step;
    // Tracing ends at the first stop.
    if (step == 'X') break;
  }
  return trace;
}

TEST(RetainedVariantState, WindowCountsPassingVariants) {
  // VariantWindow{2,3} skips the first 2 passing variants, keeps the next 3, then stops. {0,0}
  // stops at once, and no window keeps everything. A count of the largest uint64 must not
  // overflow.
  EXPECT_EQ(window_trace(VariantWindow{2, 3}, 10), "ssKKKX");
  EXPECT_EQ(window_trace(VariantWindow{0, 0}, 10), "X");
  EXPECT_EQ(window_trace(std::nullopt, 4), "KKKK");
  EXPECT_EQ(window_trace(VariantWindow{1, ~std::uint64_t{0}}, 4), "sKKK");
}

// With window {1,2}, it is full only after the third passing variant (1 skipped, 2 kept). {0,0}
// starts full, and no window is never full.
TEST(RetainedVariantState, WindowIsFullAfterItsLastVariant) {
  RetainedVariantState state(VariantWindow{1, 2});
  ReadDiagnostics diagnostics;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(state.window_full());
    state.metadata_decision(filter::PartialDecision::keep, diagnostics);
  }
  EXPECT_TRUE(state.window_full());
  EXPECT_TRUE(RetainedVariantState(VariantWindow{0, 0}).window_full());
  EXPECT_FALSE(RetainedVariantState(std::nullopt).window_full());
}

// Each metadata_decision call counts as a candidate. Drops are tallied by where they happen, and
// passed() counts only variants that passed the filter.
TEST(RetainedVariantState, CountsDiagnostics) {
  RetainedVariantState state(VariantWindow{0, 1});
  ReadDiagnostics diagnostics;
  EXPECT_EQ(state.metadata_decision(filter::PartialDecision::drop, diagnostics),
            MetadataRetention::skip);
  EXPECT_EQ(state.metadata_decision(filter::PartialDecision::needs_genotype, diagnostics),
            MetadataRetention::decode_and_decide);
  EXPECT_EQ(state.genotype_decision(false, diagnostics), VariantAction::skip);
  EXPECT_EQ(state.metadata_decision(filter::PartialDecision::keep, diagnostics),
            MetadataRetention::decode_and_keep);
  EXPECT_EQ(diagnostics.candidate_variants, 3u);
  EXPECT_EQ(diagnostics.dropped_metadata_variants, 1u);
  EXPECT_EQ(diagnostics.dropped_genotype_variants, 1u);
  EXPECT_EQ(state.passed(), 1u);
}

}  // namespace
}  // namespace tamsu
