// The PLINK 2 block session over crafted LD-compressed records: LD references that the
// walk skips past (dropped by metadata, before a window, in an earlier block) still
// decode the records that refer to them; blocks, windows and strategies agree.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/filter/expression.hpp"
#include "core/filter/ir.hpp"
#include "io/dispatch/whole_read.hpp"
#include "io/formats/plink2/session.hpp"
#include "plink2_test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::plink2;

using namespace plink2_testing;

// Expectations use this sentinel because NaN never compares equal, so `columns()` rewrites NaN to
// it and nested-vector `EXPECT_EQ` can match missing calls.
constexpr float kMissing = -1.0f;  // stands for NaN in the expectations

// v0 plain, v1 LD on v0, v2 difflist over 0, v3 inverted LD on v2, v4 LD on v2.
const std::vector<std::vector<float>> kExpected = {
    {0, 1, 2, kMissing, 0, 1, 2, 0},
    {0, 1, 2, kMissing, 2, 1, 2, 0},
    {0, 1, 0, 0, 0, 0, 2, 0},
    {1, 1, 2, 2, 2, 2, 0, 2},
    {0, 1, 0, 0, 0, 0, 2, 0},
};

// Each test gets a fresh temporary pgen/pvar/psam trio written by `SetUp`; some tests then
// overwrite a member before reading.
class Plink2SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One crafted record per variant, in the order v0 to v4 that `kExpected` follows.
    const std::vector<CraftedRecord> records = {
        {0x00, {0xE4, 0x24}},
        {0x02, {0x01, 0x04, 0x02}},
        {0x04, {0x02, 0x01, 0x09, 0x05}},
        {0x03, {0x01, 0x00, 0x01}},
        {0x02, {0x00}},
    };
    // Eight samples here must agree with the eight psam rows below and the eight entries in each
    // `kExpected` row.
    write_bytes(members.pgen, variable_width_pgen(8, records));
    std::string psam = "#IID\n";
    for (int i = 0; i < 8; ++i) psam += "s" + std::to_string(i) + "\n";
    write_text(members.psam, psam);
    std::string pvar = "#CHROM\tPOS\tID\tREF\tALT\n";
    // Five variants with IDs v0 to v4 at positions 1 to 5; the IDs are what the `id_in` filter
    // matches.
    for (int i = 0; i < 5; ++i) pvar += "1\t" + std::to_string(i + 1) + "\tv" + std::to_string(i) + "\tA\tG\n";
    write_text(members.pvar, pvar);
  }

  // The NaN policy makes missing calls come back as NaN, which `columns()` turns into `kMissing`.
  static BlockReadOptions options() {
    BlockReadOptions made;
    made.missing = MissingDataPolicy::nan;
    return made;
  }

  // `list` must already be comma-separated quoted JSON strings, e.g. `"v1","v4"` gives values
  // `["v1","v4"]`.
  static filter::VariantFilter ids(const std::string& list) {
    return filter::VariantFilter::from_json_value(
               filter::Json::parse(R"({"op":"predicate","name":"id_in","params":{"values":[)" + list + "]}}"))
        .value();
  }

  // The kept variants' columns of a dense sample-major result.
  static std::vector<std::vector<float>> columns(const DenseGenotypeMatrix& matrix) {
    // Sample-major storage puts sample s, variant v at `s * n_variants + v`; with 2 variants,
    // sample 3's second variant is index 7.
    std::vector<std::vector<float>> out(matrix.n_variants);
    for (std::uint64_t v = 0; v < matrix.n_variants; ++v) {
      for (std::uint64_t s = 0; s < matrix.n_samples; ++s) {
        const float value = std::get<DenseValues>(matrix.values)[s * matrix.n_variants + v];
        out[v].push_back(std::isnan(value) ? kMissing : value);
      }
    }
    return out;
  }

  // Picks `kExpected` rows in the order given, so the result lines up with the variants a read
  // keeps.
  static std::vector<std::vector<float>> expected(std::initializer_list<int> variants) {
    std::vector<std::vector<float>> out;
    for (const int v : variants) out.push_back(kExpected[v]);
    return out;
  }

  TempDir dir;
  // Built after `dir` because members initialise in declaration order; the paths come from the
  // temporary directory.
  Plink2Members members{dir.file("x.pgen"), dir.file("x.pvar"), dir.file("x.psam")};
};

TEST_F(Plink2SessionTest, LdReferencesDecodeWhateverTheWalkSkipped) {
  struct Case {
    std::optional<std::string> keep_ids;
    std::optional<VariantWindow> window;
    std::vector<std::vector<float>> want;
  };
  // The window counts kept variants, not file rows: with v1, v3, v4 kept, `{1, 5}` starts at v3
  // and the count past the end simply stops at v4. Cases drop v0 or v2, which v1, v3 and v4 refer
  // to, by window, by filter, or both.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, expected({0, 1, 2, 3, 4})},
      {std::nullopt, VariantWindow{3, 2}, expected({3, 4})},
      {std::nullopt, VariantWindow{1, 1}, expected({1})},
      {R"("v1","v3","v4")", std::nullopt, expected({1, 3, 4})},
      {R"("v4")", std::nullopt, expected({4})},
      {R"("v1","v3","v4")", VariantWindow{1, 5}, expected({3, 4})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case runs with and without variant metadata, since returning it changes whether records
    // are built; genotypes must be the same either way.
    for (const bool with_variants : {false, true}) {
      BlockReadOptions request = options();
      if (cases[i].keep_ids) request.filter = ids(*cases[i].keep_ids);
      request.window = cases[i].window;
      request.return_variants = with_variants;
      const Result<DenseGenotypeMatrix> read = read_dense_source(SourceMembers(members), request);
      ASSERT_TRUE(read.ok()) << i << ": " << read.error().display();
      EXPECT_EQ(columns(read.value()), cases[i].want) << "case " << i;
    }
  }
}

// Over five variants, size 2 gives blocks v0–v1, v2–v3, v4, so v4's reference to v2 lies in an
// earlier block; size 1 puts every reference in an earlier block.
TEST_F(Plink2SessionTest, BlocksContinueTheLdReferenceAcrossBlocks) {
  for (const std::uint64_t block_size : {1u, 2u, 3u}) {
    Result<Plink2BlockSession> session = Plink2BlockSession::open(members, options());
    ASSERT_TRUE(session.ok()) << session.error().display();
    std::vector<std::vector<float>> all;
    std::uint64_t last_candidates = 0;
    while (true) {
      Result<std::optional<BlockOutput>> block = session.value().next_block(block_size);
      ASSERT_TRUE(block.ok()) << block.error().display();
      if (!block.value()) break;
      const auto& matrix = std::get<DenseGenotypeMatrix>(*block.value());
      EXPECT_GE(matrix.n_variants, 1u);
      EXPECT_LE(matrix.n_variants, block_size);
      EXPECT_EQ(matrix.diagnostics.retained_variants, matrix.n_variants);
      // Candidate counts may only grow from one block to the next.
      EXPECT_GE(matrix.diagnostics.candidate_variants, last_candidates);
      last_candidates = matrix.diagnostics.candidate_variants;
      // Concatenating each block's columns must reproduce the whole-file read exactly.
      for (auto& column : columns(matrix)) all.push_back(std::move(column));
    }
    EXPECT_EQ(all, expected({0, 1, 2, 3, 4})) << "block size " << block_size;
    // An exhausted session keeps answering nothing.
    EXPECT_FALSE(session.value().next_block(block_size).value().has_value());
  }
}

TEST_F(Plink2SessionTest, BlocksOf64Over130Variants) {
  // 130 copies of one record, enough for two full blocks of 64 and a remainder.
  std::vector<CraftedRecord> records(130, CraftedRecord{0x04, {0x00}});
  write_bytes(members.pgen, variable_width_pgen(8, records));
  std::string pvar;
  // Headerless five-column layout: CHROM, ID, POS, ALT, REF.
  for (int i = 0; i < 130; ++i) pvar += "1\tv" + std::to_string(i) + "\t" + std::to_string(i + 1) + "\tG\tA\n";
  write_text(members.pvar, pvar);
  Result<Plink2BlockSession> session = Plink2BlockSession::open(members, options());
  ASSERT_TRUE(session.ok()) << session.error().display();
  std::vector<std::uint64_t> widths;
  // The loop ends when `next_block` yields an empty optional.
  while (auto block = session.value().next_block(64).value()) {
    widths.push_back(std::get<DenseGenotypeMatrix>(*block).n_variants);
  }
  // 130 = 64 + 64 + 2, so the last block holds only the remainder.
  EXPECT_EQ(widths, (std::vector<std::uint64_t>{64, 64, 2}));
}

TEST_F(Plink2SessionTest, SparseDosageSessionsAreRefusedAtOpen) {
  BlockReadOptions request = options();
  // The sparse dosage kind is what open rejects, before the pgen is read.
  request.kind = ReadKind::sparse_dosage;
  write_bytes(members.pgen, {0x00});  // never opened
  const Result<Plink2BlockSession> session = Plink2BlockSession::open(members, request);
  EXPECT_TRUE(fails_with(session, ErrorKind::unsupported_representation,
                         "plink2 dosage block sessions do not support sparse matrices"));
}

TEST_F(Plink2SessionTest, PvarAndPgenEndTogether) {
  // Two pvar rows against the five pgen records from `SetUp`.
  write_text(members.pvar, "1\tv0\t1\tG\tA\n1\tv1\t2\tG\tA\n");
  const Result<DenseGenotypeMatrix> shorter = read_dense_source(SourceMembers(members), options());
  EXPECT_TRUE(fails_as_source(shorter, "pvar contains fewer variants than pgen"));
  // A window that ends before the missing rows never reads them.
  BlockReadOptions windowed = options();
  // `{0, 2}` covers only v0 and v1, the rows pvar has; `return_variants` makes those rows become
  // records.
  windowed.window = VariantWindow{0, 2};
  windowed.return_variants = true;
  EXPECT_TRUE(read_dense_source(SourceMembers(members), windowed).ok());
}

// A read that returns no variant metadata and has no filter builds no records, but
// every row is still checked, up to the last.
TEST_F(Plink2SessionTest, PvarRowsAreCheckedWhenNoRecordIsBuilt) {
  std::string pvar = "#CHROM\tPOS\tID\tREF\tALT\n";
  for (int i = 0; i < 4; ++i) pvar += "1\t" + std::to_string(i + 1) + "\tv" + std::to_string(i) + "\tA\tG\n";
  write_text(members.pvar, pvar + "1\tfive\tv4\tA\tG\n");
  const std::string message = "pvar line 6 has invalid position: invalid digit found in string";
  BlockReadOptions with_records = options();
  with_records.return_variants = true;
  // Both the no-record path and the record-building path must report the same message.
  for (const BlockReadOptions& request : {options(), with_records}) {
    EXPECT_TRUE(fails_as_source(read_dense_source(SourceMembers(members), request), message));
  }
  // The last row now has four fields instead of five.
  write_text(members.pvar, pvar + "1\t5\tv4\tA\n");
  EXPECT_TRUE(fails_as_source(read_dense_source(SourceMembers(members), options()),
                              "pvar line 6 has too few fields"));
  // Once the last row is sound, the read goes through.
  write_text(members.pvar, pvar + "1\t5\tv4\tA\tG\n");
  const Result<DenseGenotypeMatrix> read = read_dense_source(SourceMembers(members), options());
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read.value().n_variants, 5u);
}

}  // namespace
}  // namespace tamsu
