// BCF reads and the block session: every representation on a small file, the block
// contract, bad files (class, message, no leaked descriptor), and what a session does
// after a record that cannot be read or decoded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "bcf_fixtures.hpp"
#include "io/formats/vcf/bcf/session.hpp"
#include "io/formats/vcf/text/session.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using namespace bcf_testing;
using testing_support::read_whole_source;

// Reads a BCF fully through the shared helper, which returns a whole BlockOutput or the first
// error.
Result<BlockOutput> read_bcf_whole(const std::string& path, BlockReadOptions options) {
  return read_whole_source(BcfMembers{path}, std::move(options));
}

// Builds one VCF line per entry: chrom 1, POS 10 * (i + 1), ID v<i>, REF A, ALT G and FORMAT
// GT:DS, followed by the sample fields. Example: entry 2 gives "1\t30\tv2\tA\tG..." with its
// sample text.
std::vector<std::string> gt_records(const std::vector<std::string>& genotypes) {
  std::vector<std::string> records;
  for (std::size_t i = 0; i < genotypes.size(); ++i) {
    records.push_back("1\t" + std::to_string(10 * (i + 1)) + "\tv" + std::to_string(i) +
                      "\tA\tG\t.\t.\t.\tGT:DS\t" + genotypes[i]);
  }
  return records;
}

// read_kind takes dosage before sparse, unlike this helper. Missing calls come back as NaN, and
// sample and variant metadata are always returned.
BlockReadOptions options_for(bool haplotype, bool sparse, bool dosage) {
  BlockReadOptions options;
  options.kind = read_kind(haplotype, dosage, sparse);
  options.missing = MissingDataPolicy::nan;
  options.return_samples = true;
  options.return_variants = true;
  return options;
}

// std::get throws bad_variant_access unless the output is a dense matrix holding DenseValues.
std::vector<float> dense_values(const BlockOutput& output) {
  const auto& matrix = std::get<DenseGenotypeMatrix>(output);
  const DenseValues& values = std::get<DenseValues>(matrix.values);
  return std::vector<float>(values.begin(), values.end());
}

std::vector<std::string> a1_column(const VariantMetadataBuffers& variants) {
  std::vector<std::string> alleles;
  for (std::size_t i = 0; i < variants.row_count(); ++i) alleles.emplace_back(variants.a1.value(i));
  return alleles;
}

// Each test gets its own scratch directory and rebuilds the three-variant file.
class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three samples; variant 2 is 1|1 in every sample (ALT is the major allele).
    path_ = bcf_from_vcf(dir_, "small",
                         vcf_text({"A", "B", "C"}, gt_records({"0|1:0.5\t1|0:1\t0|0:0",
                                                               "0|0:0\t./.:.\t1|1:2",
                                                               "1|1:2\t1|1:1.75\t1|1:2"})));
  }
  ScratchDir dir_;
  std::string path_;
};

// The nine dense values are three variants by three samples in variant-major order, so index =
// variant * 3 + sample. Index 4 is v1 for sample B, which is ./. and reads as NaN. The rest are v0
// = 1, 1, 0, then v1 with 0 and 2, then v2 = 2, 2, 2.
TEST_F(SmallFile, EveryRepresentationOfTheWholeRead) {
  Result<BlockOutput> dense = read_bcf_whole(path_, options_for(false, false, false));
  ASSERT_TRUE(dense.ok()) << dense.error().display();
  const std::vector<float> gt = dense_values(*dense);
  ASSERT_EQ(gt.size(), 9u);
  EXPECT_EQ(std::get<DenseGenotypeMatrix>(*dense).layout, DenseLayout::variant_major);
  EXPECT_EQ((std::vector<float>{gt[0], gt[1], gt[2], gt[3], gt[5], gt[6], gt[7], gt[8]}),
            (std::vector<float>{1, 1, 0, 0, 2, 2, 2, 2}));
  EXPECT_TRUE(std::isnan(gt[4]));

  // Dosages use the same layout: index 0 is v0 for A (0.5), index 7 is v2 for B (1.75), and index
  // 4 is B's missing DS.
  Result<BlockOutput> ds = read_bcf_whole(path_, options_for(false, false, true));
  ASSERT_TRUE(ds.ok()) << ds.error().display();
  const std::vector<float> dosages = dense_values(*ds);
  EXPECT_EQ(dosages[0], 0.5f);
  EXPECT_EQ(dosages[7], 1.75f);
  EXPECT_TRUE(std::isnan(dosages[4]));

  // Even with impute as the missing policy, the unphased ./. in v1 fails the haplotype read.
  BlockReadOptions impute = options_for(true, false, false);
  impute.missing = MissingDataPolicy::impute;
  Result<BlockOutput> haplotypes = read_bcf_whole(path_, impute);
  // ./. is unphased: refused in a haplotype read.
  ASSERT_FALSE(haplotypes.ok());
  EXPECT_EQ(haplotypes.error().kind(), ErrorKind::unsupported_representation);

  // The filter keeps every variant whose ID is not v1. This leaves v0 and v2, avoids the unphased
  // call, and counts one variant dropped on metadata. There are six sparse rows: three samples
  // times two haplotypes.
  BlockReadOptions skip_second = options_for(true, true, false);
  skip_second.filter = vcf_testing::compile_filter(
      {{"op", "not"}, {"expr", vcf_testing::predicate("id_in", {{"values", {"v1"}}})}});
  Result<BlockOutput> sparse_haplotypes = read_bcf_whole(path_, skip_second);
  ASSERT_TRUE(sparse_haplotypes.ok()) << sparse_haplotypes.error().display();
  const auto& sparse = std::get<SparseGenotypeMatrix>(*sparse_haplotypes);
  EXPECT_EQ(sparse.n_rows, 6u);
  // v0: haplotypes 0|1 1|0 0|0 carry ALT twice of six; v2: ALT everywhere, flipped empty.
  EXPECT_EQ(std::vector<std::int32_t>(sparse.indptr.begin(), sparse.indptr.end()),
            (std::vector<std::int32_t>{0, 2, 2}));
  EXPECT_EQ(std::vector<std::int32_t>(sparse.indices.begin(), sparse.indices.end()),
            (std::vector<std::int32_t>{1, 2}));
  // v2's a1 comes back as A, the REF, and its row holds no entries, so the alleles of an all-ALT
  // variant are reported swapped.
  EXPECT_EQ(a1_column(*sparse.variants), (std::vector<std::string>{"G", "A"}));
  ASSERT_TRUE(sparse.samples->haplotype_index.has_value());
  EXPECT_EQ(sparse.diagnostics.dropped_metadata_variants, 1u);

  // For sparse hard calls, v0 stores 1 for A and 1 for B, C's 0 is not stored, and the swapped v2
  // stores nothing.
  BlockReadOptions sparse_gt = options_for(false, true, false);
  sparse_gt.filter = skip_second.filter;
  Result<BlockOutput> sparse_calls = read_bcf_whole(path_, sparse_gt);
  ASSERT_TRUE(sparse_calls.ok()) << sparse_calls.error().display();
  const auto& calls = std::get<SparseGenotypeMatrix>(*sparse_calls);
  const DenseValues& data = std::get<DenseValues>(calls.data);
  EXPECT_EQ(std::vector<float>(data.begin(), data.end()), (std::vector<float>{1, 1}));
  EXPECT_EQ(a1_column(*calls.variants), (std::vector<std::string>{"G", "A"}));
}

// The window selects only v1. The keep list names C before A, yet output sample 0 is A and the
// values come out as {0, 2} (A then C). Two candidates were counted, v0 and v1.
TEST_F(SmallFile, WindowsAndKeepListsOfWholeReads) {
  BlockReadOptions options = options_for(false, false, false);
  options.window = VariantWindow{1, 1};
  options.samples = std::vector<std::string>{"C", "A"};
  Result<DenseGenotypeMatrix> windowed =
      read_dense_source(BcfMembers{path_}, options);
  ASSERT_TRUE(windowed.ok()) << windowed.error().display();
  const DenseValues& values = std::get<DenseValues>(windowed->values);
  EXPECT_EQ(std::vector<float>(values.begin(), values.end()), (std::vector<float>{0, 2}));
  EXPECT_EQ(windowed->diagnostics.candidate_variants, 2u);
  EXPECT_EQ(windowed->samples->iid.value(0), "A");

  // A window that starts past the last variant succeeds with no variants, keeps both samples and
  // still counts all three records as candidates.
  options.window = VariantWindow{5, 2};
  Result<DenseGenotypeMatrix> past_end =
      read_dense_source(BcfMembers{path_}, options);
  ASSERT_TRUE(past_end.ok());
  EXPECT_EQ(past_end->n_variants, 0u);
  EXPECT_EQ(past_end->n_samples, 2u);
  EXPECT_EQ(past_end->diagnostics.candidate_variants, 3u);
}

// With a filter that is always false, a session returns no block at all, not an empty one.
TEST_F(SmallFile, ConstantFalseFilter) {
  BlockReadOptions options = options_for(false, false, false);
  options.filter = filter::VariantFilter(filter::Expr{filter::ConstFalse{}});
  Result<BcfBlockSession> session = BcfBlockSession::open(BcfMembers{path_}, options);
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(session->next_block(10).value().has_value());
  // A whole read still reads every record and drops it on metadata.
  Result<DenseGenotypeMatrix> whole = read_dense_source(BcfMembers{path_}, options);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->n_variants, 0u);
  EXPECT_EQ(whole->diagnostics.candidate_variants, 3u);
  EXPECT_EQ(whole->diagnostics.dropped_metadata_variants, 3u);
}

// The path does not exist, so these messages show that the thread count is checked before any
// open: zero is refused outright, and two is refused for BCF.
TEST_F(SmallFile, ThreadCountsAreRefusedBeforeOpening) {
  const std::string absent = dir_.file("absent.bcf");
  Result<BlockOutput> zero = read_text_vcf_whole(absent, options_for(false, false, false), 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_NE(zero.error().display().find("vcf thread count must be greater than zero"), std::string::npos);
  Result<BlockOutput> two = read_text_vcf_whole(absent, options_for(false, false, false), 2);
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().display().find("threaded BCF reads are not supported by the vexil backend"),
            std::string::npos);
}

// Dosage together with haplotype or sparse output is refused when the session opens, before any
// record is read.
TEST_F(SmallFile, DosageBlocksAreDenseGenotypesOnly) {
  for (const auto& [haplotype, sparse] : {std::pair{true, false}, std::pair{false, true}}) {
    Result<BcfBlockSession> session = BcfBlockSession::open(BcfMembers{path_}, options_for(haplotype, sparse, true));
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind(), ErrorKind::unsupported_representation);
    EXPECT_EQ(session.error().display(), "BCF dosage blocks support dense genotype matrices only");
  }
}

// ---- the block contract ----

std::vector<std::uint64_t> widths_of(BcfBlockSession& session, std::uint64_t block_size,
                                     std::vector<std::uint64_t>* candidates = nullptr) {
  // Collects the retained-variant count of each block until the session reports its end. A failed
  // block records an expectation failure and stops the loop.
  std::vector<std::uint64_t> widths;
  while (true) {
    Result<std::optional<BlockOutput>> block = session.next_block(block_size);
    EXPECT_TRUE(block.ok()) << block.error().display();
    if (!block.ok() || !block.value()) break;
    // std::visit handles dense and sparse blocks alike, since both carry the same diagnostics
    // fields.
    std::visit([&](const auto& m) {
      widths.push_back(m.diagnostics.retained_variants);
      if (candidates != nullptr) candidates->push_back(m.diagnostics.candidate_variants);
    }, *block.value());
  }
  // After the end, a further call must again report no block rather than fail.
  EXPECT_FALSE(session.next_block(block_size).value().has_value());
  return widths;
}

TEST(Blocks, ThreeThreeOneThenNothingInEveryMode) {
  ScratchDir dir;
  std::vector<std::string> genotypes(7, "0|1:1\t1|1:2");
  const std::string path = bcf_from_vcf(dir, "seven", vcf_text({"A", "B"}, gt_records(genotypes)));
  for (const auto& [haplotype, sparse, dosage] :
       {std::tuple{false, false, false}, std::tuple{false, false, true},
        std::tuple{false, true, false}, std::tuple{true, false, false},
        std::tuple{true, true, false}}) {
    Result<BcfBlockSession> session =
        BcfBlockSession::open(BcfMembers{path}, options_for(haplotype, sparse, dosage));
    ASSERT_TRUE(session.ok()) << session.error().display();
    std::vector<std::uint64_t> candidates;
    EXPECT_EQ(widths_of(*session, 3, &candidates), (std::vector<std::uint64_t>{3, 3, 1}));
    EXPECT_EQ(candidates, (std::vector<std::uint64_t>{3, 6, 7}));
  }
}

// A block size of 2^60 still succeeds and yields the two records in one block.
TEST(Blocks, HugeBlockSizesReserveNothingUpFront) {
  ScratchDir dir;
  const std::string path =
      bcf_from_vcf(dir, "two", vcf_text({"A"}, gt_records({"0|1:1", "1|1:2"})));
  for (const bool sparse : {false, true}) {
    Result<BcfBlockSession> session = BcfBlockSession::open(BcfMembers{path}, options_for(false, sparse, false));
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(widths_of(*session, std::uint64_t{1} << 60), (std::vector<std::uint64_t>{2}));
  }
}

// Block one reads v0 to v2. Block two fails at v4, having consumed v3 and v4. The session then
// goes on, and the next block holds v5 and v6, a width of 2.
TEST(Blocks, ADecodeErrorFailsItsBlockAndTheNextGoesOn) {
  ScratchDir dir;
  std::vector<std::string> genotypes(7, "0|1:1");
  genotypes[4] = "1:1";  // haploid: refused in a hard-call read
  const std::string path = bcf_from_vcf(dir, "bad", vcf_text({"A"}, gt_records(genotypes)));
  Result<BcfBlockSession> session = BcfBlockSession::open(BcfMembers{path}, options_for(false, false, false));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(std::get<DenseGenotypeMatrix>(*session->next_block(3).value()).n_variants, 3u);
  Result<std::optional<BlockOutput>> failed = session->next_block(3);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().display().find("vcf record v4 has non-diploid GT with 1 alleles"),
            std::string::npos);
  EXPECT_EQ(widths_of(*session, 3), (std::vector<std::uint64_t>{2}));
}

// The offsets of the records of an uncompressed BCF (after magic and header).
std::vector<std::size_t> record_offsets(const std::string& bytes) {
  // Reads a little-endian 32-bit field at a byte offset, as BCF stores its lengths.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
  };
  std::vector<std::size_t> offsets;
  // An uncompressed BCF starts with 5 magic bytes, then the header length at offset 5, then the
  // header text from offset 9, so the first record starts at 9 plus that length.
  std::size_t at = 9 + u32(5);
  while (at + 8 <= bytes.size()) {
    offsets.push_back(at);
    // Each record starts with its shared and per-sample lengths, 4 bytes each, so the next record
    // lies 8 bytes plus both lengths further on.
    at += 8 + u32(at) + u32(at + 4);
  }
  return offsets;
}

TEST(Blocks, AnUnreadableRecordEndsTheStream) {
  ScratchDir dir;
  std::vector<TypedRecord> records;
  for (int i = 0; i < 50; ++i) {
    records.push_back(TypedRecord{0, 10 * i, "v" + std::to_string(i), "A,G",
                                  {TypedSeries{"GT", BCF_HT_INT, 2, {2, 4}, {}}}});
  }
  const std::string plain = dir.file("plain.bcf");
  // "wbu" writes uncompressed BCF, so record_offsets can walk the raw bytes.
  write_typed_bcf(plain, {"A"}, records, "wbu");
  std::string bytes = read_file(plain);
  const std::size_t eleventh = record_offsets(bytes).at(10);
  bytes[eleventh] = static_cast<char>(static_cast<std::uint8_t>(bytes[eleventh]) + 8);  // l_shared + 8
  const std::string damaged = dir.file("damaged.bcf");
  write_file(dir.file("damaged.raw"), bytes);
  // The damaged bytes are recompressed with bgzip so the file reaches the reader as BGZF.
  ASSERT_TRUE(run("bgzip -c " + quote(dir.file("damaged.raw")) + " > " + quote(damaged)));

  Result<BcfBlockSession> session = BcfBlockSession::open(BcfMembers{damaged}, options_for(false, false, false));
  ASSERT_TRUE(session.ok());
  // Records 0 to 9 are intact, so the first two blocks of five succeed and the third reaches the
  // damaged eleventh record.
  EXPECT_EQ(std::get<DenseGenotypeMatrix>(*session->next_block(5).value()).n_variants, 5u);
  EXPECT_EQ(std::get<DenseGenotypeMatrix>(*session->next_block(5).value()).n_variants, 5u);
  Result<std::optional<BlockOutput>> failed = session->next_block(5);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().display().find("bcf record error: "), std::string::npos)
      << failed.error().display();
  // Never a shorter stream that looks complete: the session is over.
  EXPECT_FALSE(session->next_block(5).value().has_value());
  // A whole read of the same file fails with the same error class instead of returning the first
  // ten records.
  Result<BlockOutput> whole = read_bcf_whole(damaged, options_for(false, false, false));
  ASSERT_FALSE(whole.ok());
  EXPECT_NE(whole.error().display().find("bcf record error: "), std::string::npos);
}

// ---- bad files ----

// Offsets where BGZF blocks start.
std::vector<std::size_t> bgzf_block_offsets(const std::string& bytes) {
  // Walks BGZF blocks by their header: bytes 16 and 17 hold the block size minus one,
  // little-endian, so the next block starts at that value plus one. A block needs at least 18
  // bytes for that field to be read.
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  while (at + 18 <= bytes.size()) {
    offsets.push_back(at);
    const std::size_t size = static_cast<std::uint8_t>(bytes[at + 16]) |
                             (static_cast<std::uint8_t>(bytes[at + 17]) << 8);
    at += size + 1;
  }
  return offsets;
}

// One malformed-file case: its name selects how make builds the file, and message is a substring
// the error must contain.
struct BadFile {
  const char* name;
  const char* message;  // of a hard-call read
  bool metadata_fails;  // the metadata read fails with the same message
};

// Only the last case lets the metadata read succeed; it fails only when the genotype values are
// decoded.
const BadFile kBadFiles[] = {
    {"missing", "bcf open error: No such file or directory", true},
    {"text", "bcf header error: file is not BCF (found VCF version 4.2 variant calling text)", true},
    {"empty", "bcf header error: file is empty", true},
    {"magic", "bcf header error: file is not BCF (its format is not recognised)", true},
    {"duplicate samples", "bcf header error: ", true},
    {"truncated inside a block", "bcf record error: ", true},
    {"truncated between blocks",
     "bcf record error: file is truncated (the BGZF end-of-file block is missing)", true},
    {"undefined contig", "bcf record error: malformed record (contig not defined in the header)", true},
    {"header names more samples", "bcf record v0 is missing a GT sample value", false},
};

// The test parameter is an index into kBadFiles.
class BadFiles : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    std::vector<std::string> genotypes(6000, "0|1:1\t1/1:2\t./.:.");
    multi_block_ = bcf_from_vcf(*dir_, "big", vcf_text({"A", "B", "C"}, gt_records(genotypes)));
  }
  static void TearDownTestSuite() { delete dir_; }

  // Every case writes the same bad.bcf and overwrites the one before; "missing" returns an absent
  // path and writes nothing.
  std::string make(const std::string& name) {
    const std::string path = dir_->file("bad.bcf");
    if (name == "missing") return dir_->file("absent.bcf");
    if (name == "text") {
      write_file(path, vcf_text({"A"}, gt_records({"0/1:1"})));
    } else if (name == "empty") {
      write_file(path, "");
    } else if (name == "magic") {
      write_file(path, "XCF\2\2 this is not a BCF file at all");
    } else if (name == "duplicate samples" || name == "header names more samples") {
      const std::string plain = dir_->file("plain.bcf");
      write_typed_bcf(plain, {"A", "B"},
                      {TypedRecord{0, 9, "v0", "A,G", {TypedSeries{"GT", BCF_HT_INT, 2, {2, 4, 4, 4}, {}}}}},
                      "wbu");
      // Rewrites the last "\tA\tB" in the header text, the sample columns, as either a duplicate A
      // or an extra sample C. The record still holds GT for two samples, so C's value is missing
      // in v0.
      write_file(path, edit_uncompressed_bcf_header(read_file(plain), [&](std::string text) {
                   const std::size_t at = text.rfind("\tA\tB");
                   return text.replace(at, 4, name == "duplicate samples" ? "\tA\tA" : "\tA\tB\tC");
                 }));
    } else if (name == "undefined contig") {
      // The record names contig 7, which the header does not define.
      write_typed_bcf(path, {"A"}, {TypedRecord{7, 9, "v0", "A,G", {TypedSeries{"GT", BCF_HT_INT, 2, {2, 4}, {}}}}});
    } else {
      const std::string bytes = read_file(multi_block_);
      const std::vector<std::size_t> blocks = bgzf_block_offsets(bytes);
      EXPECT_GE(blocks.size(), 4u);  // header, records..., end-of-file block
      // last_data is the last data block before the end-of-file block. One case cuts halfway into
      // it; the other cuts exactly at the end-of-file block, so only that marker is missing.
      const std::size_t last_data = blocks[blocks.size() - 2];
      write_file(path, bytes.substr(0, name == "truncated inside a block"
                                           ? last_data + (blocks.back() - last_data) / 2
                                           : blocks.back()));
    }
    return path;
  }

  static ScratchDir* dir_;
  static std::string multi_block_;
};

ScratchDir* BadFiles::dir_ = nullptr;
std::string BadFiles::multi_block_;

TEST_P(BadFiles, FailWithTheirMessageAndLeaveNoFileOpen) {
  const BadFile& c = kBadFiles[GetParam()];
  const std::string path = make(c.name);
  // The count is taken after make, so files created or closed while building the case do not
  // affect the comparison.
  const std::size_t descriptors = vcf_testing::open_descriptor_count();
  BlockReadOptions options = options_for(false, false, false);
  Result<BlockOutput> read = read_bcf_whole(path, options);
  ASSERT_FALSE(read.ok()) << c.name;
  EXPECT_EQ(read.error().kind(), ErrorKind::invalid_source) << c.name;
  EXPECT_NE(read.error().display().find(c.message), std::string::npos)
      << c.name << ": " << read.error().display();
  Result<SourceMetadata> metadata = read_bcf_metadata(path);
  EXPECT_EQ(metadata.ok(), !c.metadata_fails) << c.name;
  if (!metadata.ok()) {
    EXPECT_NE(metadata.error().display().find(c.message), std::string::npos)
        << c.name << ": " << metadata.error().display();
  }
  // A stream fails where the whole read did, at open or at a block.
  {
    Result<BcfBlockSession> session = BcfBlockSession::open(BcfMembers{path}, options);
    // An open failure becomes the streamed status. Otherwise the loop reads blocks of 1000 until
    // one fails or the stream ends, and a clean end fails the assertion below.
    Status streamed = session.ok() ? ok_status() : Status(session.error());
    while (streamed.ok()) {
      Result<std::optional<BlockOutput>> block = session->next_block(1000);
      if (!block.ok()) {
        streamed = std::move(block).error();
      } else if (!block.value()) {
        break;
      }
    }
    ASSERT_FALSE(streamed.ok()) << c.name;
    EXPECT_NE(streamed.error().display().find(c.message), std::string::npos) << c.name;
  }
  // The whole read, the metadata read and the session together must leave no descriptor open.
  EXPECT_EQ(vcf_testing::open_descriptor_count(), descriptors) << c.name;
}

// One test per kBadFiles entry, named by its index.
INSTANTIATE_TEST_SUITE_P(Files, BadFiles, ::testing::Range<std::size_t>(0, std::size(kBadFiles)),
                         testing_support::CaseIndexName());

}  // namespace
}  // namespace tamsu
