// The genotype stage of text candidates: decoding on demand, filter decisions on counts,
// statistics or dosages, and the window after the decision.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "io/formats/vcf/text/candidate.hpp"
#include "vcf_fixtures.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using namespace vcf_testing;

constexpr const char* kPath = "c.vcf";

TextVcfRecord record_of(std::string text) {
  static std::list<std::string> lines;
  const std::string& line = lines.emplace_back(std::move(text));
  return parse_text_vcf_record(kPath, line).value();
}

// Five records over four samples: ALT allele frequencies 0, 1/8, 4/8, 7/8 and 8/8; DS
// equals the call.
std::vector<TextVcfRecord> five_records() {
  const char* calls[5][4] = {{"0/0", "0/0", "0/0", "0/0"},
                             {"0/1", "0/0", "0/0", "0/0"},
                             {"0/1", "0/1", "1/1", "0/0"},
                             {"1/1", "1/1", "1/1", "0/1"},
                             {"1/1", "1/1", "1/1", "1/1"}};
  std::vector<TextVcfRecord> records;
  for (int v = 0; v < 5; ++v) {
    std::string line = "1\t" + std::to_string(10 * (v + 1)) + "\tv" + std::to_string(v) +
                       "\tA\tG\t.\t.\t.\tGT:DS";
    for (const char* call : calls[v]) {
      line += std::string("\t") + call + ":" + std::to_string((call[0] == '1') + (call[2] == '1'));
    }
    records.push_back(record_of(line));
  }
  return records;
}

struct StageRun {
  std::vector<std::string> kept;
  ReadDiagnostics counters;
  std::size_t with_stats = 0;
};

enum class Kind { gt, haplotype, ds };

StageRun run_stage(Kind kind, const filter::VariantFilter* f, std::optional<VariantWindow> window,
        bool matrix_only) {
  StageRun result;
  RetainedVariantState state(window);
  GtDecodeBuffers gt;
  DsDecodeBuffers ds;
  const std::vector<std::uint64_t> all = {0, 1, 2, 3};
  for (const TextVcfRecord& record : five_records()) {
    gt.values.clear();
    const TextCandidate candidate =
        prepare_text_candidate(kPath, record, nullptr, f, state, result.counters).value();
    if (candidate.action == VcfCandidateAction::skip) continue;
    if (candidate.action == VcfCandidateAction::stop) break;
    Result<TextCandidateDecision> decision =
        kind == Kind::ds
            ? process_text_ds_candidate(kPath, record, all, candidate, f, state, result.counters,
                                        matrix_only, ds)
            : process_text_gt_candidate(kPath, record, all, candidate, f, state, result.counters,
                                        {matrix_only, kind == Kind::gt},
                                        kind == Kind::gt ? "GT" : "haplotype", gt);
    if (!decision.ok()) {
      ADD_FAILURE() << decision.error().display();
      break;
    }
    if (decision->action == TextCandidateAction::stop) break;
    if (decision->action == TextCandidateAction::skip) continue;
    result.kept.emplace_back(record.id);
    result.with_stats += decision->stats.has_value();
    if (kind == Kind::gt) {
      EXPECT_EQ(gt.values.size(), 4u);
    } else if (kind == Kind::ds) {
      EXPECT_EQ(ds.values.size(), 4u);
    } else if (f == nullptr) {
      EXPECT_TRUE(gt.values.empty());  // never decoded
    }
  }
  return result;
}

TEST(TextCandidateStage, GenotypeFiltersDecideOnCountsStatisticsOrDosages) {
  const filter::VariantFilter maf = compile_filter(predicate("maf", {{"min", 0.2}}));
  for (const Kind kind : {Kind::gt, Kind::haplotype, Kind::ds}) {
    for (const bool matrix_only : {false, true}) {
      const StageRun r = run_stage(kind, &maf, std::nullopt, matrix_only);
      // Minor allele frequencies 0, 1/8, 1/2, 1/8, 0.
      EXPECT_EQ(r.kept, (std::vector<std::string>{"v2"}));
      EXPECT_EQ(r.counters.candidate_variants, 5u);
      EXPECT_EQ(r.counters.dropped_genotype_variants, 4u);
      EXPECT_EQ(r.with_stats, matrix_only ? 0u : 1u);
    }
  }
}

TEST(TextCandidateStage, WindowCountsVariantsThatPassedTheGenotypeFilter) {
  const filter::VariantFilter polymorphic = compile_filter(predicate("polymorphic"));
  const StageRun r = run_stage(Kind::gt, &polymorphic, VariantWindow{1, 1}, true);
  EXPECT_EQ(r.kept, (std::vector<std::string>{"v2"}));
  // v0 is dropped on its genotypes; v1 passes before the window, v2 is kept, and v3
  // passes past the window and stops the read.
  EXPECT_EQ(r.counters.candidate_variants, 4u);
  EXPECT_EQ(r.counters.dropped_genotype_variants, 1u);

  const StageRun all = run_stage(Kind::haplotype, nullptr, std::nullopt, true);
  EXPECT_EQ(all.kept.size(), 5u);
}

TEST(TextCandidateStage, ADecisionWithoutAFilterIsAnInternalError) {
  RetainedVariantState state(std::nullopt);
  ReadDiagnostics counters;
  const TextVcfRecord record = five_records()[0];
  TextCandidate candidate{VcfCandidateAction::candidate,
                          text_variant_view_from_text_record(kPath, record).value(), true};
  GtDecodeBuffers gt;
  const std::vector<std::uint64_t> all = {0, 1, 2, 3};
  Result<TextCandidateDecision> decision = process_text_gt_candidate(
      kPath, record, all, candidate, nullptr, state, counters, {false, true}, "GT", gt);
  ASSERT_FALSE(decision.ok());
  EXPECT_EQ(decision.error().kind(), ErrorKind::internal);
  EXPECT_EQ(decision.error().display(), "genotype decision requires a variant filter");
}

}  // namespace
}  // namespace tamsu
