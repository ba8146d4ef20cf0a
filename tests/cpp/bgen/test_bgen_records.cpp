// The record scan (every variant block's byte range and identifying data, probabilities
// skipped) and whole reads that start at window offsets taken from it.
#include <functional>

#include "io/formats/bgen/header.hpp"
#include "io/formats/bgen/records.hpp"
#include "bgen_test_support.hpp"
#include "io/dispatch/whole_read.hpp"
#include "../test_support.hpp"
#include "core/filter/ir.hpp"

namespace tamsu::bgen::testing {
namespace {

// Tests scan_bgen_records, which lists each variant block's start offset, byte size and
// identifying data without decoding probabilities, against files built by encode_file, whose
// ranges hold the expected offsets and sizes. variant and file_of make small deterministic
// variants whose IDs, positions, allele lengths and 8-bit values differ by index. ScanCase and
// OffsetCase drive parameterized cases of damaged files and wrong offsets, each with its expected
// message. OffsetFile writes one compression-1 file and exposes each record's start and end. Dense
// reads given WindowOffsets must equal reads that walk from the first record.
TestVariant variant(std::uint32_t i) {
  TestVariant v;
  v.varid = "v" + std::to_string(i);
  v.rsid = i % 3 == 0 ? "" : "rs" + std::to_string(i);
  v.chrom = i < 5 ? "1" : "22";
  v.pos = 1000 + 7 * i;
  v.alleles = {"A", std::string(i + 1, 'G')};
  // 8-bit unphased, a missing sample in every third: values differ by variant.
  v.block.samples = {{false, 255 - 20 * i, 0}, {i % 3 == 0, 10 * i, 5 * i}, {false, 0, 255}};
  return v;
}

// Builds count variants from variant(i) with the given compression code. The scan tests use 0, 1
// and 2, and the header case expects 3 to be reserved.
TestFile file_of(std::uint32_t count, std::uint32_t compression) {
  TestFile f;
  f.compression = compression;
  f.free_data = 5;
  for (std::uint32_t i = 0; i < count; ++i) f.variants.push_back(variant(i));
  return f;
}

// Copies the row's text into a std::string so that EXPECT_EQ compares contents.
std::string text(const StringColumnBuffers& column, std::size_t row) {
  return std::string(column.value(row));
}

// ranges[i].first is a record's start and ranges[i].second its size. Variant 6 has four alleles:
// number_of_alleles is 4, but only the first two appear as allele1 and allele2.
TEST(BgenRecords, ListsEveryBlockWithItsRangeAndIdentifyingData) {
  TempDir dir;
  const std::string path = dir.file("r.bgen");
  for (const std::uint32_t compression : {0u, 1u, 2u}) {
    TestFile f = file_of(8, compression);
    f.variants[6].alleles = {"C", "T", "TT", "TTT"};  // listed with its first two alleles
    const EncodedFile encoded = encode_file(f);
    write_bytes(path, encoded.bytes);
    const auto scanned = scan_bgen_records(path);
    ASSERT_TRUE(scanned.ok()) << error_text(scanned);
    const BgenRecordTable& table = scanned.value();
    ASSERT_EQ(table.row_count(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      const TestVariant& v = f.variants[i];
      EXPECT_EQ(table.file_start_position[i], static_cast<std::int64_t>(encoded.ranges[i].first));
      EXPECT_EQ(table.size_in_bytes[i], static_cast<std::int64_t>(encoded.ranges[i].second));
      EXPECT_EQ(text(table.rsid, i), v.rsid);  // the rsid as stored, empty or not
      EXPECT_EQ(text(table.chromosome, i), v.chrom);
      EXPECT_EQ(table.position[i], v.pos);
      EXPECT_EQ(table.number_of_alleles[i], static_cast<std::int64_t>(v.alleles.size()));
      EXPECT_EQ(text(table.allele1, i), v.alleles[0]);
      EXPECT_EQ(text(table.allele2, i), v.alleles[1]);
    }
  }
}

// Probability blocks and alleles longer than the scan's read-ahead: blocks are skipped
// past what was read, long texts read in full.
TEST(BgenRecords, BlocksAndTextsLongerThanTheReadAhead) {
  TempDir dir;
  const std::string path = dir.file("l.bgen");
  TestFile f = file_of(6, 0);
  for (std::uint32_t i = 0; i < 6; ++i) {
    Bytes stored;
    // Each stored payload is a 4-byte length followed by that many filler bytes, 50000 + 1000 * i
    // of them. Odd variants also get a second allele of 30000 + i letters.
    put_u32(stored, 50000 + 1000 * i);
    stored.resize(stored.size() + 50000 + 1000 * i, static_cast<std::uint8_t>(i));
    f.variants[i].raw_payload = stored;
    if (i % 2 == 1) f.variants[i].alleles[1] = std::string(30000 + i, 'T');
  }
  const EncodedFile encoded = encode_file(f);
  write_bytes(path, encoded.bytes);
  const auto scanned = scan_bgen_records(path);
  ASSERT_TRUE(scanned.ok()) << error_text(scanned);
  // The metadata reader must agree with the scan on these long alleles and on positions.
  const auto metadata = read_bgen_metadata(path, std::nullopt);
  ASSERT_TRUE(metadata.ok()) << error_text(metadata);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(scanned->file_start_position[i], static_cast<std::int64_t>(encoded.ranges[i].first));
    EXPECT_EQ(scanned->size_in_bytes[i], static_cast<std::int64_t>(encoded.ranges[i].second));
    EXPECT_EQ(text(scanned->allele2, i), f.variants[i].alleles[1]);
    EXPECT_EQ(metadata->variants.a1.value(i), f.variants[i].alleles[1]);
    EXPECT_EQ(metadata->variants.pos[i], f.variants[i].pos);
  }
}

// Every prefix, from zero bytes to one byte short of the file, must give the same end-of-file
// error, including prefixes that end inside the header.
TEST(BgenRecords, EveryPrefixEndsInThePrematureEndError) {
  TempDir dir;
  const std::string path = dir.file("t.bgen");
  const Bytes bytes = encode_file(file_of(3, 1)).bytes;
  const std::string expected =
      "read error: failed to read source " + path + ": failed to fill whole buffer";
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    write_bytes(path, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_EQ(error_text(scan_bgen_records(path)), expected) << n;
  }
}

// One damaged file: an edit of the writer's file, an optional edit of its bytes, and
// the scan's outcome ({bgen} stands for the path).
struct ScanCase {
  // Runs on the TestFile before encoding and may be null.
  std::function<void(TestFile&)> edit;
  // Runs on the encoded bytes and may be null.
  std::function<void(Bytes&)> bytes;
  // The message returned by error_text, or "ok" for success.
  std::string expected;
};

class BgenRecordsInput : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BgenRecordsInput, GivesItsOutcome) {
  TempDir dir;
  TestFile f = file_of(3, 1);
  if (GetParam().edit) GetParam().edit(f);
  Bytes bytes = encode_file(f).bytes;
  if (GetParam().bytes) GetParam().bytes(bytes);
  const std::string path = dir.file("a.bgen");
  write_bytes(path, bytes);
  // Comparing the open descriptor count before and after the scan requires that the file is closed
  // on every outcome, including failures.
  const std::size_t descriptors = open_descriptor_count();
  const auto result = scan_bgen_records(path);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  std::string expected = GetParam().expected;
  std::size_t at = 0;
  while ((at = expected.find("{bgen}")) != std::string::npos) expected.replace(at, 6, path);
  EXPECT_EQ(error_text(result), expected);
}

const std::string kEof = "read error: failed to read source {bgen}: failed to fill whole buffer";
const std::string kInvalid = "invalid-source error: invalid source {bgen}: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, BgenRecordsInput,
    ::testing::Values(
        // A record cut short, and lengths that point past the end of the file.
        ScanCase{nullptr, [](Bytes& b) { b.pop_back(); }, kEof},
        ScanCase{[](TestFile& f) { f.variants[1].raw_payload = Bytes{0xFF, 0xFF, 0xFF, 0xFF}; },
                 nullptr, kEof},
        ScanCase{[](TestFile& f) { f.variants[2].raw_payload = Bytes{0x10, 0, 0, 0, 1, 2}; },
                 nullptr, kEof},
        ScanCase{[](TestFile& f) { f.variants[2].varid = std::string(300, 'x'); },
                 [](Bytes& b) { b.resize(b.size() - 200); }, kEof},
        ScanCase{[](TestFile& f) { f.variant_count = 4; }, nullptr, kEof},
        ScanCase{[](TestFile& f) { f.variant_count = 0xFFFFFFFFu; }, nullptr, kEof},
        ScanCase{[](TestFile& f) {
                   // A single variant with an empty payload leaves its second allele, one "G"
                   // behind a 4-byte length, as the last five bytes of the file.
                   f.variants.resize(1);
                   f.variants[0].raw_payload = Bytes{};
                 },
                 [](Bytes& b) {  // the second allele declared 4 GiB long
                   const std::size_t at = b.size() - 5;
                   b[at] = b[at + 1] = b[at + 2] = b[at + 3] = 0xFF;
                 },
                 kEof},
        // Fewer records than the file holds: the rest is never looked at.
        ScanCase{[](TestFile& f) { f.variant_count = 2; }, nullptr, "ok"},
        // Identifying data.
        ScanCase{[](TestFile& f) { f.variants[0].alleles = {"A"}; }, nullptr,
                 kInvalid + "bgen variant declares 1 alleles; at least 2 are needed"},
        ScanCase{[](TestFile& f) { f.variants[2].alleles = {}; }, nullptr,
                 kInvalid + "bgen variant declares 0 alleles; at least 2 are needed"},
        ScanCase{[](TestFile& f) { f.variants[1].rsid = "\xc3("; }, nullptr,
                 kInvalid + "bgen variant rsid is not UTF-8: invalid utf-8 sequence of 1 bytes "
                            "from index 0"},
        ScanCase{[](TestFile& f) { f.variants[1].alleles[0] = "\xff"; }, nullptr,
                 kInvalid + "bgen variant allele is not UTF-8: invalid utf-8 sequence of 1 "
                            "bytes from index 0"},
        // The header.
        ScanCase{[](TestFile& f) { f.magic = "bgeN"; }, nullptr,
                 kInvalid + "invalid bgen magic bytes"},
        ScanCase{[](TestFile& f) { f.layout = 1; }, nullptr,
                 "unsupported-representation error: bgen metadata parsing requires layout 2"},
        ScanCase{[](TestFile& f) { f.compression = 3; }, nullptr,
                 "unsupported-representation error: bgen compression value is reserved"}),
    tamsu::testing_support::CaseIndexName());

// ---- whole reads from window offsets ----

struct OffsetFile {
  TempDir dir;
  // Declared after dir, so dir is constructed before dir.file is called.
  std::string path = dir.file("o.bgen");
  EncodedFile encoded;

  explicit OffsetFile(std::uint32_t count) {
    encoded = encode_file(file_of(count, 1));
    write_bytes(path, encoded.bytes);
  }
  SourceMembers members() const { return BgenMembers{path, std::nullopt}; }
  std::uint64_t start(std::size_t i) const { return encoded.ranges[i].first; }
  // One past the record's last byte.
  std::uint64_t end(std::size_t i) const {
    return encoded.ranges[i].first + encoded.ranges[i].second;
  }
};

// Missing values come back as NaN, and variants are returned so that expect_same can compare IDs.
// The window's start and length count variants.
BlockReadOptions window_options(ReadKind kind, std::uint64_t start, std::uint64_t length) {
  BlockReadOptions options;
  options.kind = kind;
  options.missing = MissingDataPolicy::nan;
  options.return_variants = true;
  options.window = VariantWindow{start, length};
  return options;
}

// Values must be equal, or both NaN. std::get throws if either matrix does not hold DenseValues.
void expect_same(const DenseGenotypeMatrix& a, const DenseGenotypeMatrix& b) {
  ASSERT_EQ(a.n_samples, b.n_samples);
  ASSERT_EQ(a.n_variants, b.n_variants);
  const DenseValues& va = std::get<DenseValues>(a.values);
  const DenseValues& vb = std::get<DenseValues>(b.values);
  ASSERT_EQ(va.size(), vb.size());
  for (std::size_t k = 0; k < va.size(); ++k) {
    EXPECT_TRUE(va[k] == vb[k] || (std::isnan(va[k]) && std::isnan(vb[k]))) << k;
  }
  ASSERT_TRUE(a.variants && b.variants);
  for (std::size_t v = 0; v < a.n_variants; ++v) {
    EXPECT_EQ(a.variants->id.value(v), b.variants->id.value(v));
  }
}

// With 7 variants, windows start from 0 to 7 with start + length up to 8, so some windows run past
// the last record. Example: start 5, length 3 gives last = 7, offsets {start(5), end(6)}, and 2
// variants. A start of 7 uses end(6) for both offsets and reads none.
TEST(BgenWindowOffsets, EveryWindowReadsAsTheWalkFromTheStart) {
  const OffsetFile file(7);
  for (const ReadKind kind : {ReadKind::dense_dosage, ReadKind::dense_haplotype_dosage}) {
    for (std::uint64_t start = 0; start <= 7; ++start) {
      for (std::uint64_t length = 1; start + length <= 8; ++length) {
        const auto walked = read_dense_source(file.members(), window_options(kind, start, length));
        BlockReadOptions options = window_options(kind, start, length);
        // A window past the last variant holds the ones the file has.
        const std::size_t last = std::min<std::uint64_t>(start + length, 7);
        options.window_offsets = WindowOffsets{start < 7 ? file.start(start) : file.end(6),
                                               last > start ? file.end(last - 1) : file.end(6)};
        const auto jumped = read_dense_source(file.members(), std::move(options));
        ASSERT_EQ(error_text(walked), error_text(jumped)) << start << "+" << length;
        if (!walked.ok()) continue;  // unphased blocks refuse haplotypes either way
        expect_same(walked.value(), jumped.value());
        EXPECT_EQ(jumped->n_variants, last - std::min<std::uint64_t>(start, 7));
      }
    }
  }
}

// Offsets that are not those of the window's records fail the read with an error
// naming the file, never a read of other records.
struct OffsetCase {
  std::function<WindowOffsets(const OffsetFile&)> offsets;
  std::string expected;  // a prefix of the message after "invalid source {bgen}: "
};

class BgenWindowOffsetsInput : public ::testing::TestWithParam<OffsetCase> {};

// A window of two variants from index 2 covers records 2 and 3, whose offsets would be {start(2),
// end(3)}. Each case departs from that, and only the message prefix is compared.
TEST_P(BgenWindowOffsetsInput, FailsNamingTheFile) {
  const OffsetFile file(6);
  BlockReadOptions options = window_options(ReadKind::dense_dosage, 2, 2);
  options.window_offsets = GetParam().offsets(file);
  const auto result = read_dense_source(file.members(), std::move(options));
  const std::string prefix = "invalid-source error: invalid source " + file.path + ": ";
  const std::string text = error_text(result);
  const std::string wanted = prefix + GetParam().expected;
  EXPECT_EQ(text.substr(0, wanted.size()), wanted) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BgenWindowOffsetsInput,
    ::testing::Values(
        // Either offset a record off, one record too many or too few.
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(3), f.end(3)}; },
                   "bgen window offsets do not match its records"},
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(1), f.end(3)}; },
                   "bgen window offsets do not match its records"},
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(2), f.end(4)}; },
                   "bgen window offsets do not match its records"},
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(2), f.end(2)}; },
                   "bgen window offsets do not match its records"},
        // Inside a record: its bytes read as a damaged record.
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(2) + 3, f.end(3)}; },
                   "bgen read from window offset"},
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(2) + 9, f.end(3)}; },
                   "bgen read from window offset"},
        // Outside the variant blocks.
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(0) - 1, f.end(3)}; },
                   "bgen window offsets"},
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.start(2), f.end(5) + 1}; },
                   "bgen window offsets"},
        OffsetCase{[](const OffsetFile& f) { return WindowOffsets{f.end(3), f.start(2)}; },
                   "bgen window offsets"}),
    tamsu::testing_support::CaseIndexName());

TEST(BgenWindowOffsets, NeedAWindowOverEveryRecordAndABgenSource) {
  const OffsetFile file(4);
  BlockReadOptions options = window_options(ReadKind::dense_dosage, 1, 2);
  options.window_offsets = WindowOffsets{file.start(1), file.end(2)};
  // A copy that keeps the offsets but adds a variant filter parsed from JSON. value() assumes the
  // parse succeeds.
  BlockReadOptions filtered = options;
  const filter::Json region = {
      {"op", "predicate"}, {"name", "region"}, {"params", {{"value", "1:1-5000"}}}};
  filtered.filter = filter::VariantFilter::from_json_value(region).value();
  EXPECT_EQ(error_text(read_dense_source(file.members(), std::move(filtered))),
            "invalid-option error: window_offsets need a read without a variant filter: the "
            "window then counts records");
  BlockReadOptions unwindowed = options;
  // Drops the window but keeps window_offsets, which must be refused.
  unwindowed.window.reset();
  EXPECT_EQ(error_text(read_dense_source(file.members(), std::move(unwindowed))),
            "invalid-option error: window_offsets need a variant_window");
}

}  // namespace
}  // namespace tamsu::bgen::testing
