// Header, samples, identifying data and the metadata-only read, on files from the
// test-side writer.
#include <functional>

#include "io/formats/bgen/header.hpp"
#include "bgen_test_support.hpp"
#include "../test_support.hpp"

namespace tamsu::bgen::testing {
namespace {

// Each call gives a variant with one per-sample entry for each of three samples, the sample count
// the metadata test expects of the writer's default file; alleles and chromosome are left to the
// writer's defaults.
TestVariant simple_variant(std::string rsid = "rs1", std::uint32_t pos = 100) {
  TestVariant v;
  v.rsid = std::move(rsid);
  v.pos = pos;
  v.block.samples = {{false, 255, 0}, {false, 0, 255}, {false, 0, 0}};
  return v;
}

// The second variant has an empty rsid and the variant id "v2", so the metadata tests can check
// that the id falls back to the variant id when the rsid is empty.
TestFile simple_file() {
  TestFile f;
  f.variants = {simple_variant("rs1", 100), simple_variant("", 200)};
  f.variants[1].varid = "v2";
  return f;
}

// Replaces every occurrence of `from`; each search resumes after the text just inserted, so a
// replacement that itself contains `from` is not scanned again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Skipping past the inserted text keeps the loop from matching inside it, e.g. replacing
    // "{bgen}" with a path that contains "{bgen}".
    at += to.size();
  }
  return text;
}

// Reads the metadata of the unedited two-variant file with a companion path that points nowhere.
TEST(BgenMetadata, ReadsSamplesAndVariantRecords) {
  TempDir dir;
  const std::string path = dir.file("a.bgen");
  write_bytes(path, encode_file(simple_file()).bytes);
  // Embedded identifiers win: the companion is never opened (it does not exist).
  auto metadata = read_bgen_metadata(path, dir.file("absent.sample"));
  ASSERT_TRUE(metadata.ok()) << metadata.error().display();
  EXPECT_EQ(metadata->samples.row_count(), 3u);
  EXPECT_EQ(metadata->samples.iid.value(2), "s3");
  const VariantMetadataBuffers& v = metadata->variants;
  ASSERT_EQ(v.row_count(), 2u);
  EXPECT_EQ(v.id.value(0), "rs1");  // rsid wins
  EXPECT_EQ(v.id.value(1), "v2");   // empty rsid: the variant id
  EXPECT_EQ(v.pos[1], 200);
  // The alleles come from the writer's defaults, since simple_variant sets none.
  EXPECT_EQ(v.a0.value(0), "A");
  EXPECT_EQ(v.a1.value(0), "G");
  // With the writer's default settings the metadata reports genotype support but not haplotype
  // support.
  EXPECT_TRUE(metadata->supports_geno);
  EXPECT_FALSE(metadata->supports_haplo);
}

// Seeks straight to one variant and parses only its identifying data, then checks that skipping
// that data moves the reader exactly as far as parsing it does.
TEST(BgenMetadata, IdentifyingDataFillsTheRecord) {
  TempDir dir;
  const std::string path = dir.file("a.bgen");
  const EncodedFile file = encode_file(simple_file());
  write_bytes(path, file.bytes);
  auto session = BgenReadSession::open_owned(path);
  ASSERT_TRUE(session.ok());
  // ranges[i].first is the byte offset where variant i starts, so this positions the reader on the
  // second variant, "v2".
  session->reader.seek(file.ranges[1].first);
  auto record = read_layout2_variant_identifying_data(session->reader, path);
  ASSERT_TRUE(record.ok()) << record.error().display();
  EXPECT_EQ(record->id, "v2");
  EXPECT_EQ(record->chrom, "1");
  EXPECT_EQ(record->source_a0, "A");
  EXPECT_EQ(record->source_a1, "G");
  // For this biallelic record the reference and alternate alleles are the source alleles in their
  // file order.
  EXPECT_EQ(record->ref_allele, "A");
  EXPECT_EQ(record->alt_alleles, "G");
  EXPECT_FALSE(record->qual.has_value());
  // The skip form consumes exactly the same bytes.
  session->reader.seek(file.ranges[0].first);
  ASSERT_TRUE(skip_layout2_variant_identifying_data(session->reader, path).ok());
  // A second, independent session parses the same variant 0, so the two end positions can be
  // compared: skip in one session, full read in the other.
  auto second = BgenReadSession::open_owned(path);
  second->reader.seek(file.ranges[0].first);
  ASSERT_TRUE(read_layout2_variant_identifying_data(second->reader, path).ok());
  EXPECT_EQ(session->reader.position(), second->reader.position());
}

// With no identifiers in the header, the samples come from the companion text, whose layout rules
// this test exercises.
TEST(BgenMetadata, CompanionSampleFile) {
  TempDir dir;
  TestFile f = simple_file();
  // The header then carries no sample identifiers, so the read must use the companion file.
  f.embedded_ids = false;
  const std::string path = dir.file("a.bgen");
  const std::string sample = dir.file("a.sample");
  write_bytes(path, encode_file(f).bytes);
  // Two header lines of anything, CRLF endings, extra columns and a blank line.
  write_text(sample, "anything at all\n0 0 0\r\nx1 x1 0\r\n  y2 y2 0\n\n z3\n \n");
  auto metadata = read_bgen_metadata(path, sample);
  ASSERT_TRUE(metadata.ok()) << metadata.error().display();
  // Only three rows survive: the two header lines are dropped and the blank and whitespace-only
  // lines add no sample.
  ASSERT_EQ(metadata->samples.row_count(), 3u);
  // Each row's identifier is its first token, with leading blanks ignored, as "  y2 y2 0" and "
  // z3" show.
  EXPECT_EQ(metadata->samples.iid.value(0), "x1");
  EXPECT_EQ(metadata->samples.iid.value(1), "y2");
  EXPECT_EQ(metadata->samples.iid.value(2), "z3");
  // The family id of a companion row is recorded as missing.
  EXPECT_FALSE(metadata->samples.fid.validity[0]);
}

// One bad (or edge) input: an edit of the writer's file, an optional cut of its bytes,
// an optional companion text, and the expected outcome ({bgen} and {sample} stand for
// the paths).
struct HeaderCase {
  // Null means the writer's file is used unedited.
  std::function<void(TestFile&)> edit;
  // Null means the encoded bytes are written whole.
  std::function<void(Bytes&)> cut;
  // Nullopt passes no companion path; "<absent>" passes the path but writes no file there; any
  // other text is written as the companion.
  std::optional<std::string> companion;
  // The full expected error text, or "ok" for a successful read, with {bgen} and {sample}
  // substituted before comparison.
  std::string expected;
};

class BgenHeaderInput : public ::testing::TestWithParam<HeaderCase> {};

// Builds, edits, cuts and writes the input, runs the metadata read and compares its error text
// with the case's.
TEST_P(BgenHeaderInput, GivesItsOutcome) {
  TempDir dir;
  TestFile f = simple_file();
  if (GetParam().edit) GetParam().edit(f);
  Bytes bytes = encode_file(f).bytes;
  if (GetParam().cut) GetParam().cut(bytes);
  const std::string path = dir.file("a.bgen");
  const std::string sample = dir.file("a.sample");
  write_bytes(path, bytes);
  std::optional<std::string> sample_path;
  if (GetParam().companion) {
    sample_path = sample;
    if (*GetParam().companion != "<absent>") write_text(sample, *GetParam().companion);
  }
  // Counting open descriptors before and after checks that the read closes every file it opened,
  // whether it succeeds or fails.
  const std::size_t descriptors = open_descriptor_count();
  const auto result = read_bgen_metadata(path, sample_path);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  const std::string expected =
      replace_all(replace_all(GetParam().expected, "{bgen}", path), "{sample}", sample);
  EXPECT_EQ(error_text(result), expected);
}

// The premature-end message every truncated or over-long read gives.
const std::string kEof = "read error: failed to read source {bgen}: failed to fill whole buffer";
const std::string kInvalid = "invalid-source error: invalid source {bgen}: ";
const std::string kInvalidSample = "invalid-source error: invalid source {sample}: ";
const std::string kUnsupported = "unsupported-representation error: ";

// Clamps to the current size, so a count larger than the file leaves it whole; keep_first(0) gives
// an empty file.
std::function<void(Bytes&)> keep_first(std::size_t n) {
  return [n](Bytes& b) { b.resize(std::min(n, b.size())); };
}
// Removes the last n bytes; callers pass n no larger than the file.
std::function<void(Bytes&)> drop_last(std::size_t n) {
  return [n](Bytes& b) { b.resize(b.size() - n); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BgenHeaderInput,
    ::testing::Values(
        // Header.
        HeaderCase{nullptr, keep_first(0), std::nullopt, kEof},
        HeaderCase{nullptr, keep_first(18), std::nullopt, kEof},
        HeaderCase{nullptr, keep_first(22), std::nullopt, kEof},
        HeaderCase{[](TestFile& f) { f.magic = "bgeN"; }, nullptr, std::nullopt,
                   kInvalid + "invalid bgen magic bytes"},
        HeaderCase{[](TestFile& f) { f.magic = std::string(4, '\0'); }, nullptr, std::nullopt,
                   "ok"},
        HeaderCase{[](TestFile& f) { f.free_data = 7; }, nullptr, std::nullopt, "ok"},
        HeaderCase{[](TestFile& f) { f.header_length = 19; }, nullptr, std::nullopt,
                   kInvalid + "bgen header length is smaller than 20 bytes"},
        HeaderCase{[](TestFile& f) { f.offset = 16; }, nullptr, std::nullopt,
                   kInvalid + "bgen header length exceeds variant data offset"},
        HeaderCase{[](TestFile& f) { f.layout = 1; }, nullptr, std::nullopt,
                   kUnsupported + "bgen metadata parsing requires layout 2"},
        HeaderCase{[](TestFile& f) { f.compression = 3; }, nullptr, std::nullopt,
                   kUnsupported + "bgen compression value is reserved"},
        HeaderCase{[](TestFile& f) { f.header_length = 0xFFFFFFF0u; f.offset = 0xFFFFFFF0u; },
                   nullptr, std::nullopt, kEof},
        // Embedded sample identifiers.
        HeaderCase{[](TestFile& f) { f.sample_block_length = 7; }, nullptr, std::nullopt,
                   kInvalid + "bgen sample identifiers block is too short"},
        HeaderCase{[](TestFile& f) { f.sample_block_count = 2; }, nullptr, std::nullopt,
                   kInvalid + "bgen sample identifiers count does not match header sample count"},
        HeaderCase{[](TestFile& f) { f.sample_block_padding = {0, 0}; }, nullptr, std::nullopt,
                   kInvalid + "bgen sample identifiers block length does not match decoded "
                              "sample identifiers"},
        HeaderCase{[](TestFile& f) { f.sample_block_length = 8 + 10; }, nullptr, std::nullopt,
                   kEof},
        HeaderCase{[](TestFile& f) { f.sample_block_length = 0xFFFFFFFFu; }, nullptr,
                   std::nullopt, kEof},
        HeaderCase{[](TestFile& f) { f.samples[1] = ""; }, nullptr, std::nullopt,
                   kInvalid + "bgen sample identifier is empty"},
        HeaderCase{[](TestFile& f) { f.samples[2] = "s1"; }, nullptr, std::nullopt,
                   kInvalid + "bgen duplicate sample identifier: s1"},
        HeaderCase{[](TestFile& f) { f.samples[0] = "s\xff"; }, nullptr, std::nullopt,
                   kInvalid + "bgen sample identifier is not UTF-8: invalid utf-8 sequence of 1 "
                              "bytes from index 1"},
        // Companion sample files.
        HeaderCase{[](TestFile& f) { f.embedded_ids = false; }, nullptr, std::nullopt,
                   kInvalid + "bgen sample identifiers require embedded identifiers or a "
                              "companion sample path"},
        HeaderCase{[](TestFile& f) { f.embedded_ids = false; }, nullptr, "<absent>",
                   "read error: failed to read source {sample}: No such file or directory"},
        HeaderCase{[](TestFile& f) {
                     // Without embedded identifiers the samples come from the companion text.
                     f.embedded_ids = false;
                     // The header declares 4 samples, while the companion below lists only a, b
                     // and c (its trailing blank line adds none), hence "expected 4, found 3".
                     f.sample_count = 4;
                   },
                   nullptr, "ID\n0\na\nb\nc\n\n",
                   kInvalidSample + "bgen companion sample count does not match header sample "
                                    "count: expected 4, found 3"},
        HeaderCase{[](TestFile& f) { f.embedded_ids = false; }, nullptr, "ID\n0\na\nb\na x\n",
                   kInvalidSample + "bgen duplicate sample identifier: a"},
        HeaderCase{[](TestFile& f) { f.embedded_ids = false; }, nullptr, "ID\n0\na\nb\n\xff\n",
                   "read error: failed to read source {sample}: stream did not contain valid "
                   "UTF-8"},
        // Identifying data.
        HeaderCase{[](TestFile& f) { f.variants[0].varid = "a\xe2\x82"; }, nullptr,
                   std::nullopt,
                   kInvalid + "bgen variant id is not UTF-8: incomplete utf-8 byte sequence from "
                              "index 1"},
        HeaderCase{[](TestFile& f) { f.variants[1].rsid = "\xc3("; }, nullptr, std::nullopt,
                   kInvalid + "bgen variant rsid is not UTF-8: invalid utf-8 sequence of 1 bytes "
                              "from index 0"},
        HeaderCase{[](TestFile& f) { f.variants[1].chrom = "\xed\xa0\x80"; }, nullptr,
                   std::nullopt,
                   kInvalid + "bgen variant chromosome is not UTF-8: invalid utf-8 sequence of 1 "
                              "bytes from index 0"},
        HeaderCase{[](TestFile& f) { f.variants[0].alleles[1] = "G\xf0\x9f\x98"; }, nullptr,
                   std::nullopt,
                   kInvalid + "bgen variant allele is not UTF-8: incomplete utf-8 byte sequence "
                              "from index 1"},
        HeaderCase{[](TestFile& f) { f.variants[1].alleles.push_back("T"); }, nullptr,
                   std::nullopt,
                   kUnsupported + "unsupported bgen multiallelic variant metadata; only "
                                  "biallelic records are supported"},
        HeaderCase{[](TestFile& f) { f.variants[0].alleles = {"A"}; }, nullptr, std::nullopt,
                   kUnsupported + "unsupported bgen multiallelic variant metadata; only "
                                  "biallelic records are supported"},
        // Truncations inside a variant and huge declared sizes in a small file.
        HeaderCase{nullptr, drop_last(1), std::nullopt, kEof},
        HeaderCase{nullptr, drop_last(40), std::nullopt, kEof},
        HeaderCase{[](TestFile& f) { f.variant_count = 0xFFFFFFFFu; }, nullptr, std::nullopt,
                   kEof},
        HeaderCase{[](TestFile& f) {
                     // Replaces the second variant's payload with four 0xFF bytes; the read ends
                     // in the same premature-end error as a cut file.
                     f.variants[1].raw_payload = Bytes{0xFF, 0xFF, 0xFF, 0xFF};
                   },
                   nullptr, std::nullopt, kEof},
        HeaderCase{[](TestFile& f) { f.variant_count = 1; }, nullptr, std::nullopt, "ok"},
        HeaderCase{[](TestFile& f) {
                     // An allele declared 4 GiB long: the file ends long before.
                     TestVariant& v = f.variants[0];
                     // One biallelic variant with an empty payload, so the file ends with the
                     // second allele's length field and its text.
                     v.alleles = {"A", "G"};
                     v.raw_payload = Bytes{};
                     // Dropping the second variant makes variant 0 the last bytes of the file.
                     f.variants.resize(1);
                   },
                   [](Bytes& b) {
                     // Rewrite the second allele's length field.
                     const std::size_t at = b.size() - 5;
                     // The file ends with the 4-byte length of the second allele followed by its
                     // 1-byte text "G", so the field starts 4 + 1 = 5 bytes from the end; setting
                     // all four bytes to 0xFF declares a length far beyond the file.
                     b[at] = b[at + 1] = b[at + 2] = b[at + 3] = 0xFF;
                   },
                   std::nullopt, kEof}),
    tamsu::testing_support::CaseIndexName());

}  // namespace
}  // namespace tamsu::bgen::testing

namespace tamsu::bgen::testing {
namespace {

// Every strict prefix of a valid file (zlib, zstd, stored) ends in the premature-end
// read error, whether only metadata or also every probability block is read.
TEST(BgenTruncation, EveryPrefixEndsInThePrematureEndError) {
  // One path is rewritten with every prefix length in turn.
  TempDir dir;
  const std::string path = dir.file("t.bgen");
  // Runs the same sweep once for each of the three compression values the writer is given here.
  for (const std::uint32_t compression : {0u, 1u, 2u}) {
    TestFile f = simple_file();
    f.compression = compression;
    // A nonzero free_data, which the header cases accept, so the prefixes also cut through a
    // header that carries it.
    f.free_data = 3;
    const Bytes bytes = encode_file(f).bytes;
    const std::string expected =
        "read error: failed to read source " + path + ": failed to fill whole buffer";
    // n runs over every strict prefix, from the empty file up to one byte short.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      write_bytes(path, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
      ASSERT_EQ(error_text(read_bgen_metadata(path, std::nullopt)), expected) << n;
      // The full decode, which also reads every probability block, must give the identical error
      // at each cut.
      ASSERT_EQ(error_text(decode_whole_file(path, std::nullopt)), expected) << n;
    }
    write_bytes(path, bytes);
    // The uncut bytes decode, so each error above comes from the cut alone.
    ASSERT_TRUE(decode_whole_file(path, std::nullopt).ok());
  }
}

}  // namespace
}  // namespace tamsu::bgen::testing
