// .pvar and .psam parsing: header and headerless layouts, every line message, the
// window reader, .pvar.zst streams and the metadata read.
#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "io/formats/plink2/metadata.hpp"
#include "plink2_test_support.hpp"

namespace tamsu {
namespace {

using namespace tamsu::plink2;

using namespace plink2_testing;

// One parameterized .pvar case: the text is written to x.pvar and parsed both record by record and
// through parse_pvar_metadata, and the two paths must agree on the last record or on the error.
struct PvarCase {
  std::string text;
  // chrom|pos|id|a0|a1|alt|qual of the last record, or the error message.
  std::string expected;
  std::string error_path = "x.pvar";  // "<pvar>" for header messages
};

// Joins the record's fields with '|' and prints "-" for a missing ALT list or QUAL. QUAL goes
// through std::to_string, so a QUAL of 50 shows as "50.000000" and the first case expects
// "1|10|rs1|A|G|G|50.000000".
std::string describe(const VariantRecord& r) {
  return r.chrom + "|" + std::to_string(r.pos) + "|" + r.id + "|" + r.a0 + "|" + r.a1 + "|" +
         r.alt_alleles.value_or("-") + "|" + (r.qual ? std::to_string(*r.qual) : "-");
}

class PvarCases : public ::testing::TestWithParam<PvarCase> {};

// Drains the reader until it reports an error or the end of the file, then checks that
// parse_pvar_metadata on the same file gives a matching row count or the same error.
TEST_P(PvarCases, Parse) {
  const PvarCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("x.pvar");
  write_text(path, c.text);
  // The count is taken after the file is written and before the reader opens, so the reader's own
  // descriptor is the only one that must come back.
  const std::size_t fds = open_fd_count();
  Result<PvarRecordReader> reader = PvarRecordReader::open(path);
  ASSERT_TRUE(reader.ok());
  // Holds the zero-based row index with the record, which is why the expected row_count is that
  // index plus one.
  std::optional<std::pair<std::uint64_t, VariantRecord>> last;
  Status status;
  while (true) {
    auto next = reader->next_record();
    if (!next.ok()) {
      status = next.error();
      break;
    }
    // An ok result with an empty optional marks the end of the records.
    if (!next.value()) break;
    last = std::move(next.value());
  }
  const Result<PvarMetadata> metadata = parse_pvar_metadata(path);
  if (status.ok()) {
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(describe(last->second), c.expected);
    ASSERT_TRUE(metadata.ok());
    EXPECT_EQ(metadata->row_count, last->first + 1);
  } else {
    // Line errors must carry an InvalidSourcePayload. If they don't, the error's display text is
    // printed so the actual error can be seen.
    const auto* source = std::get_if<InvalidSourcePayload>(&status.error().payload());
    ASSERT_NE(source, nullptr) << status.error().display();
    EXPECT_EQ(source->message, c.expected);
    // Header errors name the path "<pvar>", while line errors name the real file path.
    EXPECT_EQ(source->path, c.error_path == "<pvar>" ? "<pvar>" : path);
    EXPECT_TRUE(fails_as_source(metadata, c.expected));
  }
  // Assigning an error result destroys the reader, and its file descriptor must be released by
  // then.
  reader = TamsuError::internal("closed");
  EXPECT_EQ(open_fd_count(), fds);
}

// Lines starting "##" are skipped. A line starting "#CHROM" is a header whose columns are found by
// name, so "#CHROMOSOME" fails as a header, while "#chrom" and "#POS" lines are read as headerless
// data. Headerless rows read chrom, id and pos; a sixth column between id and pos is skipped, and
// the last column becomes a0 with the one before it as a1. A leading '+' is accepted, while '-'
// and 4294967296 are rejected. QUAL values inf and NaN come out as "-".
INSTANTIATE_TEST_SUITE_P(
    Lines, PvarCases,
    ::testing::Values(
        PvarCase{"##fileformat=PVCFv1.0\n##x\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                 "1\t10\trs1\tA\tG\t50\t.\t.\n",
                 "1|10|rs1|A|G|G|50.000000"},
        PvarCase{"#CHROM POS ID REF ALT FORMAT QUAL\n1 10 rs1 A G x y\n", "1|10|rs1|A|G|G|-"},
        PvarCase{"#CHROM\tPOS\tID\tREF\tALT\r\n\r\n  2\t7\trs2\tC\tA,T  \r\n", "2|7|rs2|C|A|A,T|-"},
        PvarCase{"#chrom POS ID REF ALT\n",
                 "pvar line 1 has invalid position: invalid digit found in string"},
        PvarCase{"#CHROM ID POS\n1 2 3\n", "pvar header missing REF", "<pvar>"},
        PvarCase{"#CHROMOSOME POS ID REF ALT\n", "pvar header missing #CHROM", "<pvar>"},
        PvarCase{"#POS ID REF ALT\n", "pvar without header must have at least five columns"},
        PvarCase{"#CHROM POS ID REF\n", "pvar header missing ALT", "<pvar>"},
        PvarCase{"1 rs1 100 A G\n", "1|100|rs1|G|A|A|-"},
        PvarCase{"1 rs1 0 100 A G\n", "1|100|rs1|G|A|A|-"},
        PvarCase{"1 rs1 100 A\n", "pvar without header must have at least five columns"},
        PvarCase{"#CHROM POS ID REF ALT\n1 +5 r A ,T\n", "pvar line 2 has empty ALT allele"},
        PvarCase{"#CHROM POS ID REF ALT\n1 +5 r A T\n", "1|5|r|A|T|T|-"},
        PvarCase{"#CHROM POS ID REF ALT\n1 -5 r A T\n",
                 "pvar line 2 has invalid position: invalid digit found in string"},
        PvarCase{"#CHROM POS ID REF ALT\n1 4294967296 r A T\n",
                 "pvar line 2 has invalid position: number too large to fit in target type"},
        PvarCase{"#CHROM POS ID REF ALT QUAL\n1 5 r A T inf\n", "1|5|r|A|T|T|-"},
        PvarCase{"#CHROM POS ID REF ALT QUAL\n1 5 r A T NaN\n", "1|5|r|A|T|T|-"},
        PvarCase{"#CHROM POS ID REF ALT QUAL\n1 5 r A T +1e3\n", "1|5|r|A|T|T|1000.000000"},
        PvarCase{"#CHROM POS ID REF ALT QUAL\n1 5 r A T x\n",
                 "pvar line 2 has invalid QUAL: invalid float literal"},
        PvarCase{"#CHROM POS ID REF ALT QUAL\n1 5 r A T\n", "pvar line 2 has too few fields"},
        // A one-character line is data even when it is "#".
        PvarCase{"#CHROM POS ID REF ALT\n#\n", "pvar line 2 has too few fields"},
        // A later header line replaces the columns.
        PvarCase{"#CHROM POS ID REF ALT\n1 5 r A T\n#CHROM ID POS REF ALT\n1 s 6 C G\n",
                 "1|6|s|C|G|G|-"}),
    testing_support::CaseIndexName());

// One .psam case. It expects the describe() text of every record joined together, or the error
// message.
struct PsamCase {
  std::string text;
  std::string expected;  // fid|iid|father|mother|sex|pheno of each record, or the error
};

// Absent fields print "-". Each record ends in ';', so an empty sample list compares equal to "".
std::string describe(const SampleRecord& r) {
  const auto or_dash = [](const std::optional<std::string>& v) { return v.value_or("-"); };
  return or_dash(r.fid) + "|" + r.iid + "|" + or_dash(r.father) + "|" + or_dash(r.mother) + "|" +
         or_dash(r.sex) + "|" + or_dash(r.phenotype) + ";";
}

class PsamCases : public ::testing::TestWithParam<PsamCase> {};

// A parse failure must be an invalid-source error carrying the expected message. A success is
// checked against all records in file order.
TEST_P(PsamCases, Parse) {
  TempDir dir;
  write_text(dir.file("x.psam"), GetParam().text);
  const Result<std::vector<SampleRecord>> samples = parse_psam(dir.file("x.psam"));
  if (!samples.ok()) {
    EXPECT_TRUE(fails_as_source(samples, GetParam().expected));
    return;
  }
  std::string text;
  for (const SampleRecord& record : samples.value()) text += describe(record);
  EXPECT_EQ(text, GetParam().expected);
}

// A header starting with '#' is required, and a "##" header is also accepted. A FID of "0" and
// parents of "NA" or "." become absent, but lowercase "na" and a SEX or phenotype of "NA" are kept
// as text.
INSTANTIATE_TEST_SUITE_P(
    Lines, PsamCases,
    ::testing::Values(
        PsamCase{"FID IID\nf i\n", "psam header line is required"},
        PsamCase{"", ""},
        PsamCase{"\n#IID SEX\nA 0\nB NA\n", "-|A|-|-|0|-;-|B|-|-|NA|-;"},
        PsamCase{"#FID\tIID\tPAT\tMAT\tSEX\tPHENO1\n0\tI1\tNA\tna\t1\t2\nF\tI2\t.\tM\t2\tNA\n",
                 "-|I1|-|na|1|2;F|I2|-|M|2|NA;"},
        PsamCase{"##FID IID FATHER MOTHER PHENOTYPE\nf i a b p\n", "f|i|a|b|-|p;"},
        PsamCase{"#FID\nx\n", "psam header missing IID"},
        PsamCase{"#IID SEX\nA\n", "psam line 2 has too few fields"}),
    testing_support::CaseIndexName());

// The arguments are start row, row count and declared variant count. The returned pairs carry
// absolute row indices.
TEST(Plink2Metadata, SourceWindow) {
  TempDir dir;
  const std::string path = dir.file("x.pvar");
  write_text(path,
             "#CHROM POS ID REF ALT\n1 1 a A C\n1 2 b A C\n1 3 c A C\n1 4 d A C\n1 x e A C\n");
  const auto window = parse_pvar_source_window(path, 1, 2, 5);
  ASSERT_TRUE(window.ok());
  // The window from row 1 with two rows holds rows 1 and 2, so the second entry is variant "c".
  ASSERT_EQ(window->size(), 2u);
  EXPECT_EQ(window.value()[0].first, 1u);
  EXPECT_EQ(window.value()[1].second.id, "c");
  // Rows past the window (the bad fifth row) are never read.
  EXPECT_TRUE(parse_pvar_source_window(path, 0, 4, 5).ok());
  // A zero-length window succeeds with no rows.
  EXPECT_TRUE(parse_pvar_source_window(path, 0, 0, 5).value().empty());
  write_text(path, "#CHROM POS ID REF ALT\n1 1 a A C\n1 2 b A C\n1 3 c A C\n");
  // Rows 2 to 4 are asked for but only three rows exist. The message names the real count of 3,
  // not the declared 10.
  EXPECT_TRUE(fails_as_source(parse_pvar_source_window(path, 2, 3, 10),
                              "pvar variant count 3 is shorter than requested source window"));
  // An unbounded length is cut to the declared count of 3, which leaves only row 2.
  EXPECT_EQ(parse_pvar_source_window(path, 2, UINT64_MAX, 3).value().size(), 1u);
}

// The file is headerless. validate_count compares the number of rows read so far with the pgen
// count.
TEST(Plink2Metadata, RecordCount) {
  TempDir dir;
  write_text(dir.file("x.pvar"), "1 a 1 C A\n1 b 2 C A\n");
  PvarRecordReader reader = PvarRecordReader::open(dir.file("x.pvar")).value();
  // The loop ends when next_record yields an empty optional, so both rows have been read before
  // the counts are checked.
  while (reader.next_record().value()) {
  }
  EXPECT_TRUE(reader.validate_count(2).ok());
  EXPECT_TRUE(fails_as_source(reader.validate_count(3),
                              "pvar variant count 2 does not match pgen variant count 3"));
}

// Bytes that are not valid UTF-8 (0xFF, and a lone 0xC3 lead byte), a .zst file that is not a zstd
// frame and a missing file must all fail as read errors, not invalid-source errors.
TEST(Plink2Metadata, BadBytesAreReadErrors) {
  TempDir dir;
  write_text(dir.file("x.pvar"), "#CHROM POS ID REF ALT\n1 1 a\xff A C\n");
  write_text(dir.file("x.psam"), "#IID\n\xc3\n");
  write_text(dir.file("bad.pvar.zst"), "this is not a zstd frame at all\n");
  for (const std::string name : {"x.pvar", "bad.pvar.zst"}) {
    const Result<PvarMetadata> metadata = parse_pvar_metadata(dir.file(name));
    ASSERT_FALSE(metadata.ok()) << name;
    EXPECT_EQ(metadata.error().kind(), ErrorKind::read) << metadata.error().display();
  }
  EXPECT_EQ(parse_psam(dir.file("x.psam")).error().kind(), ErrorKind::read);
  EXPECT_EQ(parse_psam(dir.file("missing.psam")).error().kind(), ErrorKind::read);

  // plink2 writes frames without a content size: only the decoder sees a cut stream.
  ASSERT_TRUE(run_plink2(dir, "--dummy 3 2000 --seed 7 --make-pgen vzs --out z"));
  // The vzs option makes plink2 write the variants to z.pvar.zst.
  Bytes compressed = read_bytes(dir.file("z.pvar.zst"));
  // Dropping the trailing bytes cuts the last frame short.
  compressed.resize(compressed.size() - 9);
  write_bytes(dir.file("cut.pvar.zst"), compressed);
  // The count is taken before the failing parse, so the error path must also close the file.
  const std::size_t fds = open_fd_count();
  const Result<PvarMetadata> cut = parse_pvar_metadata(dir.file("cut.pvar.zst"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::read);
  EXPECT_EQ(open_fd_count(), fds);
  // Only names ending in ".pvar.zst" (longer than the suffix) are decompressed.
  std::filesystem::copy_file(dir.file("z.pvar.zst"), dir.file("plain.pvar"));
  EXPECT_FALSE(parse_pvar_metadata(dir.file("plain.pvar")).ok());
}

// read_plink2_metadata checks the pgen's sample and variant counts against the .psam and the
// .pvar.
TEST(Plink2Metadata, MetadataReadChecksDimensions) {
  TempDir dir;
  ASSERT_TRUE(run_plink2(dir, "--dummy 4 6 --seed 7 --make-pgen --out f"));
  const Result<SourceMetadata> metadata =
      read_plink2_metadata(dir.file("f.pgen"), dir.file("f.pvar"), dir.file("f.psam"));
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(metadata->samples.row_count(), 4u);
  EXPECT_EQ(metadata->variants.row_count(), 6u);
  EXPECT_TRUE(metadata->supports_geno);

  // One appended row makes the .pvar hold 7 variants against the pgen's 6.
  std::ofstream(dir.file("f.pvar"), std::ios::app) << "1\t99\textra\tA\tB\n";
  EXPECT_TRUE(fails_as_source(
      read_plink2_metadata(dir.file("f.pgen"), dir.file("f.pvar"), dir.file("f.psam")),
      "pgen variant count 6 does not match pvar variant count 7"));
  // The .pvar still has 7 rows here, yet the error names the samples, so the sample count is
  // checked before the variant count.
  std::ofstream(dir.file("f.psam"), std::ios::app) << "0\textra\t0\n";
  EXPECT_TRUE(fails_as_source(
      read_plink2_metadata(dir.file("f.pgen"), dir.file("f.pvar"), dir.file("f.psam")),
      "pgen sample count 4 does not match psam sample count 5"));
}

}  // namespace
}  // namespace tamsu
