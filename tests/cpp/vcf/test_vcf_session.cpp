// The text VCF block session and the whole reads built on it: blocks and their
// counters, the window stop, minor-allele orientation, empty outputs, bounded
// reservations, errors that end a stream, and the thread-count twins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../test_support.hpp"
#include "io/dispatch/block_reader.hpp"
#include "io/formats/vcf/text/session.hpp"
#include "vcf_fixtures.hpp"
#include "io/dispatch/whole_read.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using namespace vcf_testing;
using testing_support::read_whole_source;

// Writes small VCF texts into a per-test scratch directory and reads them through
// TextVcfBlockSession, the whole-source readers and the threaded whole read. The tests check block
// widths, running counters, the minor-allele flip of sparse output, empty outputs, and the errors
// that refuse a read or end it. record_line and five_record_vcf write the records, and options_for
// picks the read kind. width_of and diagnostics_of read either alternative of a BlockOutput. A
// session is driven by calling next_block until it returns an empty optional, and after that, or
// after an error, later calls return empty without failing.
std::string record_line(const std::string& chrom, int pos, const std::string& id,
                        const std::string& alt, const std::vector<std::string>& calls,
                        const std::string& format = "GT") {
  // REF is always A, and QUAL, FILTER and INFO are "."; each call becomes one sample column after
  // FORMAT.
  std::string line = chrom + "\t" + std::to_string(pos) + "\t" + id + "\tA\t" + alt + "\t.\t.\t.\t" + format;
  for (const std::string& call : calls) line += "\t" + call;
  return line + "\n";
}

// Five records over three samples; the ALT counts of record v are in `kCounts[v]`.
constexpr float kCounts[5][3] = {{0, 1, 2}, {2, 2, 1}, {1, 1, 0}, {0, 0, 0}, {1, 0, 1}};

// Positions are 100 to 500 in steps of 100, with IDs v0 to v4 and ALT G.
std::string five_record_vcf() {
  std::string text = vcf_header({"A", "B", "C"});
  for (int v = 0; v < 5; ++v) {
    std::vector<std::string> calls;
    for (const float count : kCounts[v]) {
      // Each ALT count picks a phased GT whose DS repeats the count, so dosage and hard-call reads
      // give the same numbers: a count of 1 writes "0|1:1".
      const char* gt[] = {"0|0:0", "0|1:1", "1|1:2"};
      calls.push_back(gt[static_cast<int>(count)]);
    }
    text += record_line("1", 100 * (v + 1), "v" + std::to_string(v), "G", calls, "GT:DS");
  }
  return text;
}

// read_kind takes haplotype, dosage, sparse, while this helper takes haplotype, sparse, dosage.
BlockReadOptions options_for(bool haplotype, bool sparse, bool dosage) {
  BlockReadOptions options;
  options.kind = read_kind(haplotype, dosage, sparse);
  options.return_samples = true;
  options.return_variants = true;
  return options;
}

// Variant count of a block: n_variants when dense, n_cols when sparse, whose columns are variants.
std::uint64_t width_of(const BlockOutput& block) {
  if (const auto* dense = std::get_if<DenseGenotypeMatrix>(&block)) return dense->n_variants;
  return std::get<SparseGenotypeMatrix>(block).n_cols;
}

const ReadDiagnostics& diagnostics_of(const BlockOutput& block) {
  if (const auto* dense = std::get_if<DenseGenotypeMatrix>(&block)) return dense->diagnostics;
  return std::get<SparseGenotypeMatrix>(block).diagnostics;
}

// Each test gets its own scratch directory with five.vcf at path_; some tests overwrite path_ with
// other text.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("five.vcf");
    write_file(path_, five_record_vcf());
  }
  ScratchDir dir_;
  std::string path_;
};

TEST_F(Session, EveryModeYieldsBlocksOfTwoTwoOneThenNothing) {
  // Rows are (haplotype, sparse, dosage) in options_for order, and dosage appears only with dense
  // genotypes.
  const bool modes[5][3] = {{false, false, false}, {false, false, true}, {false, true, false},
                            {true, false, false}, {true, true, false}};
  for (const auto& mode : modes) {
    Result<TextVcfBlockSession> session =
        TextVcfBlockSession::open(VcfMembers{path_}, options_for(mode[0], mode[1], mode[2]));
    ASSERT_TRUE(session.ok()) << session.error().display();
    std::vector<std::uint64_t> widths;
    std::uint64_t last_candidates = 0;
    while (true) {
      // At most two variants per block, so five records give widths 2, 2 and 1.
      Result<std::optional<BlockOutput>> block = session->next_block(2);
      ASSERT_TRUE(block.ok()) << block.error().display();
      if (!*block) break;
      widths.push_back(width_of(**block));
      const ReadDiagnostics& diagnostics = diagnostics_of(**block);
      EXPECT_EQ(diagnostics.retained_variants, widths.back());
      // candidate_variants is a running total over the session, so each block raises it by at
      // least that block's width.
      EXPECT_GE(diagnostics.candidate_variants, last_candidates + widths.back());
      last_candidates = diagnostics.candidate_variants;
      const auto& samples = std::visit([](const auto& m) -> const auto& { return m.samples; }, **block);
      ASSERT_TRUE(samples.has_value());
      // Haplotype reads give each sample two rows, so three samples become six.
      EXPECT_EQ(samples->row_count(), mode[0] ? 6u : 3u);
    }
    EXPECT_EQ(widths, (std::vector<std::uint64_t>{2, 2, 1}));
    EXPECT_TRUE(session->finished());
    // Once finished, next_block keeps returning an empty optional without error.
    EXPECT_FALSE(session->next_block(2).value().has_value());
  }
}

TEST_F(Session, DenseValuesAreVariantMajorAndSparseIsOrientedOnTheMinorAllele) {
  Result<DenseGenotypeMatrix> dense = read_dense_source(vcf_source(path_), options_for(false, false, false));
  ASSERT_TRUE(dense.ok()) << dense.error().display();
  EXPECT_EQ(dense->layout, DenseLayout::variant_major);
  for (int v = 0; v < 5; ++v) {
    // Variant-major: sample s of record v sits at v * 3 + s, so record 1, sample 2 is at index 5
    // and holds 1.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(std::get<DenseValues>(dense->values)[v * 3 + s], kCounts[v][s]);
  }
  Result<SparseGenotypeMatrix> sparse = read_sparse_source(vcf_source(path_), options_for(false, true, false));
  ASSERT_TRUE(sparse.ok()) << sparse.error().display();
  // Record 1 (2, 2, 1: sum 5 > 6 - 5) flips to (0, 0, 1) with a0 = ALT; record 4 (1, 0, 1)
  // is a tie and stays.
  const std::vector<std::int32_t> indptr(sparse->indptr.begin(), sparse->indptr.end());
  // Record 0 (0, 1, 2) has sum 3 against 6 - 3 and is not flipped, keeping two entries; flipped
  // record 1 keeps one; record 2 (1, 1, 0) keeps two; record 3 has none; record 4 (1, 0, 1) has
  // sum 2, below 4, and keeps two. The running totals give 0, 2, 3, 5, 5, 7.
  EXPECT_EQ(indptr, (std::vector<std::int32_t>{0, 2, 3, 5, 5, 7}));
  EXPECT_EQ(sparse->indices[2], 2);
  EXPECT_EQ(std::get<DenseValues>(sparse->data)[2], 1.0f);
  // The flip swaps record 1's alleles, so a0 is the ALT G and a1 the REF A; unflipped record 4
  // keeps REF A as a0.
  EXPECT_EQ(sparse->variants->a0.value(1), "G");
  EXPECT_EQ(sparse->variants->a1.value(1), "A");
  EXPECT_EQ(sparse->variants->a0.value(4), "A");

  // Sparse haplotypes: 2k + h rows; record 1 (1|1, 1|1, 0|1: 5 of 6 ALT) flips to the one
  // REF haplotype.
  Result<SparseGenotypeMatrix> haplotypes =
      read_sparse_source(vcf_source(path_), options_for(true, true, false));
  ASSERT_TRUE(haplotypes.ok()) << haplotypes.error().display();
  EXPECT_EQ(haplotypes->n_rows, 6u);
  // Record 1's haplotypes are 1, 1, 1, 1, 0, 1 for rows 0 to 5; after the flip only row 4, the
  // first haplotype of sample C, is stored.
  EXPECT_EQ(haplotypes->indptr[2] - haplotypes->indptr[1], 1);
  EXPECT_EQ(haplotypes->indices[haplotypes->indptr[1]], 4);
  EXPECT_EQ(haplotypes->variants->a0.value(1), "G");
  EXPECT_TRUE(haplotypes->samples->haplotype_index.has_value());
}

TEST_F(Session, SparseHaplotypeOfOneHomAltSampleIsAnEmptyFlippedColumn) {
  const std::string path = dir_.file("one.vcf");
  // A lone 1|1 makes 2 of 2 haplotypes ALT, so the column flips to all-REF, stores nothing, and a0
  // becomes T.
  write_file(path, vcf_header({"S"}) + record_line("1", 5, "x", "T", {"1|1"}));
  Result<SparseGenotypeMatrix> matrix =
      read_sparse_source(vcf_source(path), options_for(true, true, false));
  ASSERT_TRUE(matrix.ok()) << matrix.error().display();
  EXPECT_EQ(matrix->n_cols, 1u);
  EXPECT_EQ(typed_values_size(matrix->data), 0u);
  EXPECT_EQ(matrix->variants->a0.value(0), "T");
}

TEST_F(Session, WindowStopsWithoutReadingTheNextRecord) {
  // The third record is broken: a window of two never reaches it.
  std::string text = vcf_header({"A"});
  text += record_line("1", 1, "a", "G", {"0/1"}) + record_line("1", 2, "b", "G", {"1/1"});
  // Only three fields, so decoding this record fails.
  text += "1\t3\tbroken\n";
  write_file(path_, text);
  BlockReadOptions options = options_for(false, false, false);
  // A window from record 0 spanning two records, so the read must stop after record 1 without
  // parsing the broken one.
  options.window = VariantWindow{0, 2};
  Result<DenseGenotypeMatrix> read = read_dense_source(vcf_source(path_), options);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->n_variants, 2u);
  // Starting at record 1 and two long, this window needs the broken third record, so the read
  // fails.
  options.window = VariantWindow{1, 2};
  Result<DenseGenotypeMatrix> past = read_dense_source(vcf_source(path_), options);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().display().find("text VCF record error"), std::string::npos);
}

TEST_F(Session, HugeWindowsAndBlocksReserveLittleAndNeverOverflow) {
  // 2^60 variants, or 2^40 x the sample count values, must neither be reserved nor
  // overflow a size computation.
  std::vector<std::string> names;
  // With 1024 samples, a 2^40-variant window would span 2^50 values, and ~0 is the largest
  // uint64_t length; the file holds one record, so each read has width 1.
  for (int s = 0; s < 1024; ++s) names.push_back("s" + std::to_string(s));
  const std::string text = vcf_header(names) + record_line("1", 7, "x", "G", std::vector<std::string>(1024, "0|1"));
  write_file(path_, text);
  for (const std::uint64_t length : {std::uint64_t{1} << 60, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    for (const bool sparse : {false, true}) {
      BlockReadOptions options = options_for(false, sparse, false);
      options.window = VariantWindow{0, length};
      Result<BlockOutput> read = read_whole_source(vcf_source(path_), options);
      ASSERT_TRUE(read.ok()) << read.error().display();
      EXPECT_EQ(width_of(*read), 1u);
    }
  }
  Result<TextVcfBlockSession> session = TextVcfBlockSession::open(VcfMembers{path_}, options_for(true, false, false));
  ASSERT_TRUE(session.ok());
  // A block limit one below the uint64_t maximum, in haplotype mode with 2048 rows, still yields
  // just the single record.
  Result<std::optional<BlockOutput>> block = session->next_block(~std::uint64_t{0} - 1);
  ASSERT_TRUE(block.ok()) << block.error().display();
  EXPECT_EQ(width_of(**block), 1u);
}

TEST_F(Session, AnErrorEndsTheStream) {
  std::string text = vcf_header({"A", "B"});
  text += record_line("1", 1, "a", "G", {"0/1", "0/0"}) + record_line("1", 2, "b", "G", {"0/1", "0/0"});
  // The "0/3" of record c names a third allele; with blocks of two, a and b fill the first block
  // and the second block reaches c.
  text += record_line("1", 3, "c", "G", {"0/1", "0/3"}) + record_line("1", 4, "d", "G", {"0/1", "0/0"});
  write_file(path_, text);
  Result<TextVcfBlockSession> session = TextVcfBlockSession::open(VcfMembers{path_}, options_for(false, false, false));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(width_of(*session->next_block(2).value()), 2u);
  Result<std::optional<BlockOutput>> failed = session->next_block(2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(),
            "invalid source " + path_ + ": vcf record 1:3 has unsupported GT: multiallelic GT");
  // After the error the session is over: the next call succeeds with no block, and record d is
  // never returned.
  Result<std::optional<BlockOutput>> after = session->next_block(2);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST_F(Session, MissingAllelesInSparseBlocksAreRefused) {
  std::string text = vcf_header({"A", "B"});
  text += record_line("1", 1, "a", "G", {"0|1", ".|."});
  write_file(path_, text);
  // Missing alleles in sparse output are refused for both genotype and haplotype reads.
  for (const bool haplotype : {false, true}) {
    Result<TextVcfBlockSession> session =
        TextVcfBlockSession::open(VcfMembers{path_}, options_for(haplotype, true, false));
    ASSERT_TRUE(session.ok());
    Result<std::optional<BlockOutput>> block = session->next_block(4);
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error().kind(), ErrorKind::missing_data);
    EXPECT_EQ(block.error().display(), "sparse missing values are not stored in this release");
  }
}

TEST_F(Session, EmptyResultsKeepTheSampleAxis) {
  // chrom equal to 1 and to 2 at once, so no record can match.
  const filter::VariantFilter never = compile_filter(
      {{"op", "and"}, {"left", predicate("chrom", {{"value", "1"}})},
       {"right", predicate("chrom", {{"value", "2"}})}});
  const filter::VariantFilter drops_all = compile_filter(predicate("chrom", {{"value", "9"}}));
  for (const bool haplotype : {false, true}) {
    BlockReadOptions options = options_for(haplotype, false, false);
    // Requested as C, A, but samples come back in file order, so the first iid is A.
    options.samples = std::vector<std::string>{"C", "A"};
    options.filter = never;
    Result<TextVcfBlockSession> session = TextVcfBlockSession::open(VcfMembers{path_}, options);
    ASSERT_TRUE(session.ok());
    EXPECT_FALSE(session->next_block(3).value().has_value());
    Result<BlockOutput> empty = session->empty_output();
    ASSERT_TRUE(empty.ok());
    const auto& dense = std::get<DenseGenotypeMatrix>(*empty);
    // Two kept samples, or four rows when each has two haplotypes.
    EXPECT_EQ(dense.n_samples, haplotype ? 4u : 2u);
    EXPECT_EQ(dense.samples->iid.value(0), "A");
    EXPECT_EQ(dense.variants->row_count(), 0u);
    // The contradictory filter leaves candidate_variants at 0, while the chromosome 9 filter below
    // counts all five records as candidates and drops them on metadata.
    EXPECT_EQ(dense.diagnostics.candidate_variants, 0u);

    options.filter = drops_all;
    Result<BlockOutput> whole = read_whole_source(vcf_source(path_), options);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(width_of(*whole), 0u);
    EXPECT_EQ(diagnostics_of(*whole).candidate_variants, 5u);
    EXPECT_EQ(diagnostics_of(*whole).dropped_metadata_variants, 5u);
  }
  BlockReadOptions missing = options_for(false, false, false);
  missing.samples = std::vector<std::string>{"Z"};
  missing.filter = never;
  // Z is not in the header, so open refuses with missing_samples even though the filter never
  // matches.
  Result<TextVcfBlockSession> refused = TextVcfBlockSession::open(VcfMembers{path_}, missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::missing_samples);
}

TEST_F(Session, DosageBlocksAreDenseGenotypesOnly) {
  // Dosage reads with haplotype or sparse output are refused at open.
  for (const auto& [haplotype, sparse] : {std::pair{true, false}, std::pair{false, true}}) {
    Result<TextVcfBlockSession> session =
        TextVcfBlockSession::open(VcfMembers{path_}, options_for(haplotype, sparse, true));
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().display(),
              "text VCF dosage blocks support dense genotype matrices only");
  }
}

TEST_F(Session, ThreadedTwinsCheckInOrderAndReadTheSame) {
  const std::string bgz = dir_.file("five.vcf.gz");
  ASSERT_TRUE(run("bgzip -c " + quote(path_) + " > " + quote(bgz)));
  const BlockReadOptions options = options_for(false, false, true);
  // Each entry is a path and thread count; x.bcf was never written, yet the first two refusals
  // name no open error.
  const std::pair<std::string, std::size_t> refusals[] = {
      {dir_.file("x.bcf"), 0}, {dir_.file("x.bcf"), 2}, {path_, 2}};
  const char* messages[] = {"vcf thread count must be greater than zero",
                            "threaded BCF reads are not supported by the vexil backend",
                            "threaded reads are only supported for compressed VCF sources"};
  for (std::size_t i = 0; i < 3; ++i) {
    Result<BlockOutput> read = read_text_vcf_whole(refusals[i].first, options, refusals[i].second);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(), "invalid source " + refusals[i].first + ": " + messages[i]);
  }
  Result<DenseGenotypeMatrix> plain = read_dense_source(vcf_source(path_), options);
  // The two-thread read of the bgzipped copy must give the same dense values as the plain
  // single-threaded read.
  Result<BlockOutput> threaded = read_text_vcf_whole(bgz, options, 2);
  ASSERT_TRUE(plain.ok() && threaded.ok());
  const auto& threaded_matrix = std::get<DenseGenotypeMatrix>(*threaded);
  EXPECT_EQ(plain->values, threaded_matrix.values);
  EXPECT_EQ(threaded_matrix.n_variants, 5u);
  // A .bcf path given as "vcf" is read by the BCF reader (which opens it as BCF): whole
  // reads, metadata reads and streams alike.
  const std::string bcf = dir_.file("x.bcf");
  // x.bcf does not exist, and the same BCF open error from all three entry points shows that each
  // one sent the path to the BCF reader.
  const std::string not_found = "invalid source " + bcf + ": bcf open error: No such file or directory";
  EXPECT_EQ(read_source_metadata(vcf_source(bcf)).error().display(), not_found);
  EXPECT_EQ(read_dense_source(vcf_source(bcf), options).error().display(), not_found);
  EXPECT_EQ(BlockReader::open(vcf_source(bcf), options, 5).error().display(), not_found);
}

TEST_F(Session, IndexedSessionOfAnUnknownChromosomeHasNoBlock) {
  const std::string bgz = dir_.file("five.vcf.gz");
  ASSERT_TRUE(run("bgzip -c " + quote(path_) + " > " + quote(bgz) + " && tabix -p vcf " + quote(bgz)));
  BlockReadOptions options = options_for(false, false, false);
  options.filter = compile_filter(region_filter("7:1-1000"));
  Result<TextVcfBlockSession> session = TextVcfBlockSession::open(VcfMembers{bgz}, options);
  ASSERT_TRUE(session.ok()) << session.error().display();
  // Chromosome 7 has no records: the session opens and yields no block.
  EXPECT_FALSE(session->next_block(10).value().has_value());
  // 1:150-400 holds v1 to v3 at 200, 300 and 400; the records at 100 and 500 lie outside it and
  // are not counted as candidates.
  options.filter = compile_filter(region_filter("1:150-400"));
  Result<DenseGenotypeMatrix> region = read_dense_source(vcf_source(bgz), options);
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(region->variants->id.value(0), "v1");
  EXPECT_EQ(region->n_variants, 3u);
  EXPECT_EQ(region->diagnostics.candidate_variants, 3u);
}

}  // namespace
}  // namespace tamsu
