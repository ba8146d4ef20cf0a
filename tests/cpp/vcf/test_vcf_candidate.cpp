// The genotype stage of text VCF reads: filter decisions on counts, statistics or
// dosages, and the window counted after the decision, through the whole read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"
#include "io/formats/vcf/blocks.hpp"
#include "io/formats/vcf/members.hpp"
#include "vcf_fixtures.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;
using namespace vcf_testing;
using testing_support::read_whole_source;

// Five records over four samples: ALT allele frequencies 0, 1/8, 4/8, 7/8 and 8/8; DS
// equals the call.
std::string five_record_vcf() {
  const char* calls[5][4] = {{"0|0", "0|0", "0|0", "0|0"},
                             {"0|1", "0|0", "0|0", "0|0"},
                             {"0|1", "0|1", "1|1", "0|0"},
                             {"1|1", "1|1", "1|1", "0|1"},
                             {"1|1", "1|1", "1|1", "1|1"}};
  std::string text = vcf_header({"A", "B", "C", "D"});
  for (int v = 0; v < 5; ++v) {
    text += "1\t" + std::to_string(10 * (v + 1)) + "\tv" + std::to_string(v) + "\tA\tG\t.\t.\t.\tGT:DS";
    for (const char* call : calls[v]) {
      text += std::string("\t") + call + ":" + std::to_string((call[0] == '1') + (call[2] == '1'));
    }
    text += "\n";
  }
  return text;
}

struct StageRun {
  std::vector<std::string> kept;
  ReadDiagnostics counters;
};

StageRun run_stage(const std::string& path, ReadKind kind, std::optional<filter::VariantFilter> f,
                   std::optional<VariantWindow> window, bool return_variants) {
  BlockReadOptions options;
  options.kind = kind;
  options.filter = std::move(f);
  options.window = window;
  options.return_variants = true;
  options.return_samples = !return_variants;
  Result<BlockOutput> read = read_whole_source(VcfMembers{path}, std::move(options));
  if (!read.ok()) {
    ADD_FAILURE() << read.error().display();
    return {};
  }
  const auto& matrix = std::get<DenseGenotypeMatrix>(*read);
  StageRun result{{}, matrix.diagnostics};
  for (std::size_t i = 0; i < matrix.variants->row_count(); ++i) {
    result.kept.emplace_back(matrix.variants->id.value(i));
  }
  return result;
}

class TextCandidateStage : public ::testing::Test {
 protected:
  void SetUp() override { write_file(path_, five_record_vcf()); }
  ScratchDir dir_;
  std::string path_ = dir_.file("c.vcf");
};

TEST_F(TextCandidateStage, GenotypeFiltersDecideOnCountsStatisticsOrDosages) {
  const filter::VariantFilter maf = compile_filter(predicate("maf", {{"min", 0.2}}));
  for (const ReadKind kind :
       {ReadKind::dense_hardcall, ReadKind::dense_haplotype, ReadKind::dense_dosage}) {
    // Variant rows wanted: statistics; otherwise counts decide.
    for (const bool return_variants : {false, true}) {
      const StageRun r = run_stage(path_, kind, maf, std::nullopt, return_variants);
      // Minor allele frequencies 0, 1/8, 1/2, 1/8, 0.
      EXPECT_EQ(r.kept, (std::vector<std::string>{"v2"}));
      EXPECT_EQ(r.counters.candidate_variants, 5u);
      EXPECT_EQ(r.counters.dropped_genotype_variants, 4u);
    }
  }
}

TEST_F(TextCandidateStage, WindowCountsVariantsThatPassedTheGenotypeFilter) {
  const filter::VariantFilter polymorphic = compile_filter(predicate("polymorphic"));
  const StageRun r =
      run_stage(path_, ReadKind::dense_hardcall, polymorphic, VariantWindow{1, 1}, false);
  EXPECT_EQ(r.kept, (std::vector<std::string>{"v2"}));
  // v0 is dropped on its genotypes; v1 passes before the window, v2 is kept, and the
  // read stops right after it.
  EXPECT_EQ(r.counters.candidate_variants, 3u);
  EXPECT_EQ(r.counters.dropped_genotype_variants, 1u);

  const StageRun all = run_stage(path_, ReadKind::dense_haplotype, std::nullopt, std::nullopt, true);
  EXPECT_EQ(all.kept.size(), 5u);
}

// A session whose request has no filter: a genotype decision cannot be made.
struct UnfilteredSession {
  SessionState session{BlockReadOptions{}, DenseSampleSelection{}};
  std::optional<HardcallCounts> counts;
  std::optional<filter::VariantStats> stats;
  SessionState& state() { return session; }
  Status decode_calls(std::span<float>, GtDecodeMode) { return ok_status(); }
  const std::optional<HardcallCounts>& call_counts() const { return counts; }
  const std::optional<filter::VariantStats>& call_stats() const { return stats; }
};

TEST(VcfGenotypeDecision, ADecisionWithoutAFilterIsAnInternalError) {
  UnfilteredSession session;
  const VariantRecord record;
  const filter::VariantRecordView view(record);
  Result<FilterOutcome> decision = decide_on_calls(session, view, {});
  ASSERT_FALSE(decision.ok());
  EXPECT_EQ(decision.error().kind(), ErrorKind::internal);
  EXPECT_EQ(decision.error().display(), "genotype decision requires a variant filter");
}

}  // namespace
}  // namespace tamsu
