// Path policy, header, record tokenizer, text view and the candidate step.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "../test_support.hpp"
#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/source.hpp"
#include "io/formats/vcf/members.hpp"
#include "io/formats/vcf/variants.hpp"
#include "vcf_fixtures.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using testing_support::CaseIndexName;
using namespace vcf_testing;

// ---- path policy ----

struct ExtensionCase {
  std::string path;
  VcfPathKind kind;
};

// Each ExtensionCase pairs a path with the kind classify_vcf_path must return for it; the file
// itself is never opened.
class PathKind : public ::testing::TestWithParam<ExtensionCase> {};

// The name's verdict, used when the content cannot be read.
TEST_P(PathKind, ComesFromTheExtension) {
  // The path is streamed into the failure message so a failing case can be read directly from the
  // output.
  EXPECT_EQ(classify_vcf_path(GetParam().path), GetParam().kind) << GetParam().path;
}

// Per these cases, suffixes match in any letter case ("data.VCF.GZ", "a.Bcf"), and only the last
// path component counts, so "dir.gz/file" is plain. A bare suffix with no stem (".gz", "dir/.bcf")
// stays plain text, and a name without a known suffix also falls back to plain text.
INSTANTIATE_TEST_SUITE_P(
    Extensions, PathKind,
    ::testing::Values(ExtensionCase{"a.vcf", VcfPathKind::plain_text},
                      ExtensionCase{"a.vcf.gz", VcfPathKind::compressed_text},
                      ExtensionCase{"a.vcf.bgz", VcfPathKind::compressed_text},
                      ExtensionCase{"data.VCF.GZ", VcfPathKind::compressed_text},
                      ExtensionCase{"a.vcf.Gz", VcfPathKind::compressed_text},
                      ExtensionCase{"a.bcf", VcfPathKind::bcf},
                      ExtensionCase{"data.BCF", VcfPathKind::bcf},
                      ExtensionCase{"a.Bcf", VcfPathKind::bcf},
                      ExtensionCase{"dir.gz/file", VcfPathKind::plain_text},
                      ExtensionCase{".gz", VcfPathKind::plain_text},
                      ExtensionCase{"dir/.bcf", VcfPathKind::plain_text},
                      ExtensionCase{"a.\xff.gz", VcfPathKind::plain_text},
                      ExtensionCase{"noext", VcfPathKind::plain_text}),
    CaseIndexName{});

// threads is nullopt when no thread count is requested. An empty message means
// validate_threaded_read_support must accept the pair.
struct ThreadCase {
  std::string path;
  std::optional<std::size_t> threads;
  std::string message;  // empty: accepted
};

class ThreadedSupport : public ::testing::TestWithParam<ThreadCase> {};

// The zero count is checked before the format, so "x.bcf" with 0 threads reports the count error
// rather than the BCF error.
TEST_P(ThreadedSupport, ChecksInOrder) {
  const ThreadCase& c = GetParam();
  Status status = validate_threaded_read_support(c.path, c.threads);
  if (c.message.empty()) {
    EXPECT_TRUE(status.ok());
    return;
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::invalid_source);
  // The displayed error is "invalid source ", the path, ": " and the message, so every message is
  // compared in full.
  EXPECT_EQ(status.error().display(), "invalid source " + c.path + ": " + c.message);
}

// Traced: without a thread count both formats pass. Compressed text passes with 1 or 2 threads,
// including an upper-case ".VCF.GZ". A zero count fails first for any format. BCF with 2 threads
// fails on the backend, and plain text with 2 threads fails because only compressed text may be
// threaded.
INSTANTIATE_TEST_SUITE_P(
    Checks, ThreadedSupport,
    ::testing::Values(
        ThreadCase{"x.vcf", std::nullopt, ""}, ThreadCase{"x.bcf", std::nullopt, ""},
        ThreadCase{"x.vcf.gz", 2, ""}, ThreadCase{"x.vcf.bgz", 1, ""},
        ThreadCase{"x.bcf", 0, "vcf thread count must be greater than zero"},
        ThreadCase{"x.vcf", 0, "vcf thread count must be greater than zero"},
        ThreadCase{"x.bcf", 2, "threaded BCF reads are not supported by the vexil backend"},
        ThreadCase{"x.vcf", 2, "threaded reads are only supported for compressed VCF sources"},
        ThreadCase{"x.VCF.GZ", 2, ""}),
    CaseIndexName{});

TEST(PathPolicy, GuardsAndCompanions) {
  // The companion index path appends "." and the index extension to the whole data path, so the
  // ".gz" suffix stays in front of ".tbi".
  EXPECT_EQ(companion_index_path("cohort.vcf.gz", "tbi"), "cohort.vcf.gz.tbi");
  EXPECT_TRUE(ensure_text_vcf_supported("a.vcf", false).ok());
  Status bcf = ensure_text_vcf_supported("a.bcf", false);
  ASSERT_FALSE(bcf.ok());
  // A BCF path reaching the text backend is reported as internal, not invalid_source, and its
  // message carries no "invalid source" prefix.
  EXPECT_EQ(bcf.error().kind(), ErrorKind::internal);
  EXPECT_EQ(bcf.error().display(), "text VCF backend called for unsupported source a.bcf");
  // With the second argument true, the same ".vcf" path that passed above is refused.
  EXPECT_FALSE(ensure_text_vcf_supported("a.vcf", true).ok());
  Status indexed = ensure_text_indexed_vcf_supported("a.vcf");
  ASSERT_FALSE(indexed.ok());
  EXPECT_EQ(indexed.error().display(),
            "indexed text VCF backend called for uncompressed source a.vcf");

  ScratchDir dir;
  const std::string data = dir.file("c.vcf.gz");
  write_file(data, "\x1f\x8b");  // gzip by its first bytes
  const filter::VariantFilter region = compile_filter(region_filter("1:1-10"));
  // No ".tbi" or ".csi" file sits beside the data yet, so has_vcf_index is false.
  EXPECT_FALSE(has_vcf_index(data));
  Status refused = reject_unindexed_compressed_region(data, &region);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "invalid source " + data + ": region filter on compressed VCF requires an index");
  // "c.vcf" is never written; a plain-text name passes this check even when no file exists.
  EXPECT_TRUE(reject_unindexed_compressed_region(dir.file("c.vcf"), &region).ok());
  // Plain text under a compressed name is read as the text it is: no index needed.
  const std::string plain_named_gz = dir.file("p.vcf.gz");
  write_file(plain_named_gz, "##fileformat=VCFv4.2\n");
  EXPECT_TRUE(reject_unindexed_compressed_region(plain_named_gz, &region).ok());
  // With no filter there is no region to seek, so an unindexed compressed file is accepted.
  EXPECT_TRUE(reject_unindexed_compressed_region(data, nullptr).ok());
  // An empty ".csi" file beside the data is enough for has_vcf_index, and with a region filter
  // uses_vcf_index then holds too.
  write_file(data + ".csi", "");
  EXPECT_TRUE(has_vcf_index(data));
  EXPECT_TRUE(uses_vcf_index(data, &region));
  EXPECT_TRUE(reject_unindexed_compressed_region(data, &region).ok());
}

// ---- header ----

struct HeaderCase {
  std::string text;
  std::string message;  // "{path}" stands for the file path
};

class HeaderError : public ::testing::TestWithParam<HeaderCase> {};

// Errors met while reading name the file path. Errors in the #CHROM column layout name the
// placeholder "<vcf header>" instead, which is why not every expected message contains "{path}".
TEST_P(HeaderError, NamesTheFileOrTheHeader) {
  ScratchDir dir;
  const std::string path = dir.file("h.vcf");
  write_file(path, GetParam().text);
  // No keep list is given here, so header parsing alone decides the outcome.
  Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
  ASSERT_FALSE(input.ok());
  EXPECT_EQ(input.error().kind(), ErrorKind::invalid_source);
  std::string expected = GetParam().message;
  const std::size_t at = expected.find("{path}");
  // Only the first "{path}" is replaced; 6 is the length of that marker.
  if (at != std::string::npos) expected.replace(at, 6, path);
  EXPECT_EQ(input.error().display(), expected);
}

// The eight fixed columns are joined by tabs with no trailing newline, so cases can append FORMAT,
// sample names or a line end.
const std::string kFixed = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";

// An empty file, or "##" lines only, lacks the #CHROM line entirely. A data line, a bare "#",
// "#CHROM" alone or lower-case "#chrom" before records gives the "before records" message. Fixed
// columns out of order, or without FILTER, fail the layout check. A sample column without FORMAT
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, HeaderError,
    ::testing::Values(
        HeaderCase{"", "invalid source {path}: vcf header is missing #CHROM line"},
        HeaderCase{"##fileformat=VCFv4.2\n##x=y",
                   "invalid source {path}: vcf header is missing #CHROM line"},
        HeaderCase{"##fileformat=VCFv4.2\n1\t10\t.\tA\tT\t.\t.\t.\n",
                   "invalid source {path}: vcf header is missing #CHROM line before records"},
        HeaderCase{"#\n", "invalid source {path}: vcf header is missing #CHROM line before records"},
        HeaderCase{"#CHROM\n",
                   "invalid source {path}: vcf header is missing #CHROM line before records"},
        HeaderCase{"#chrom\tPOS\n",
                   "invalid source {path}: vcf header is missing #CHROM line before records"},
        HeaderCase{"##a=\xff\n" + kFixed + "\n",
                   "invalid source {path}: text VCF header read error: stream did not contain "
                   "valid UTF-8"},
        HeaderCase{"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\n",
                   "invalid source <vcf header>: vcf #CHROM header does not have the required "
                   "fixed columns"},
        HeaderCase{"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tINFO\tFILTER\n",
                   "invalid source <vcf header>: vcf #CHROM header does not have the required "
                   "fixed columns"},
        HeaderCase{kFixed + "\tS1\n",
                   "invalid source <vcf header>: vcf #CHROM header has sample columns without "
                   "FORMAT"}),
    CaseIndexName{});

TEST(Header, SamplesKeepTheirTextExactly) {
  ScratchDir dir;
  const std::string path = dir.file("h.vcf");
  // The header has samples "A", an empty name, "B B" and "A2", and every line ends in CR LF.
  write_file(path, "##x\r\n" + kFixed + "\tFORMAT\tA\t\tB B\tA2\r\n1\t5\t.\tA\tT\t.\t.\t.\tGT\t0/1\t1/1\t0/0\t1|1\r\n");
  // The keep list names "A2" before the empty name, yet resolution follows source order: the empty
  // name at column 1, then "A2" at column 3.
  Result<TextVcfInput> input = open_text_vcf_input(path, std::vector<std::string>{"A2", ""}, std::nullopt);
  ASSERT_TRUE(input.ok()) << input.error().display();
  ASSERT_EQ(input->samples.size(), 4u);
  EXPECT_EQ(input->samples[0].iid, "A");
  EXPECT_EQ(input->samples[1].iid, "");
  EXPECT_EQ(input->samples[2].iid, "B B");
  EXPECT_EQ(input->samples[3].iid, "A2");  // no carriage return left
  // Header samples carry no source_sample_index; only the selection records below set it.
  EXPECT_FALSE(input->samples[0].source_sample_index.has_value());
  // The keep list resolves in source order and records the source columns.
  EXPECT_EQ(input->selection.indices, (std::vector<std::uint64_t>{1, 3}));
  // selection.records[1] is "A2", so its source column is 3.
  EXPECT_EQ(input->selection.records[1].source_sample_index, 3u);

  // The last column of a CR LF record decodes without its carriage return.
  TextVcfRecord record;
  // The Result holds true when a record was read and false at end of input.
  ASSERT_TRUE(read_text_vcf_record(path, input->reader, record).value());
  GtDecodeBuffers buffers;
  ASSERT_TRUE(decode_gt_record(path, record, input->selection.indices, GtDecodeMode::values, buffers).ok());
  // Columns 1 and 3 hold "1/1" and "1|1"; both decode to 2, so phased and unphased calls count
  // alike, and the last column is not broken by its CR.
  EXPECT_EQ(buffers.values, (std::vector<float>{2, 2}));
  EXPECT_FALSE(read_text_vcf_record(path, input->reader, record).value());
}

TEST(Header, ZeroSamplesAndMissingKeepSamples) {
  ScratchDir dir;
  const std::string path = dir.file("h.vcf");
  write_file(path, kFixed + "\n1\t5\t.\tA\tT\t.\t.\t.\n");
  Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
  ASSERT_TRUE(input.ok());
  EXPECT_TRUE(input->samples.empty());
  // A keep name absent from the header fails with missing_samples, a different kind from the
  // header errors.
  Result<TextVcfInput> missing = open_text_vcf_input(path, std::vector<std::string>{"X"}, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::missing_samples);
}

// ---- records and views ----

TextVcfRecord record_of(std::string text) {
  // A std::list never moves its elements, so every line stored here keeps one address for the
  // whole run. The parse is given this stored copy rather than the argument.
  static std::list<std::string> lines;
  const std::string& line = lines.emplace_back(std::move(text));
  Result<TextVcfRecord> record = parse_text_vcf_record("r.vcf", line);
  // A parse failure marks the test failed but still returns an empty record, so the caller goes
  // on.
  if (!record.ok()) ADD_FAILURE() << record.error().display();
  return record.ok() ? record.value() : TextVcfRecord{};
}

struct ViewCase {
  std::string line;
  std::string message;  // empty: the view builds
};

class ViewError : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewError, ChecksFieldsInOrder) {
  static std::list<std::string> lines;
  const std::string& line = lines.emplace_back(GetParam().line);
  Result<TextVcfRecord> record = parse_text_vcf_record("r.vcf", line);
  // A tokenizer error is passed through as the view's error, so one table covers the messages of
  // both stages.
  Result<TextVariantView> view =
      record.ok() ? text_variant_view_from_text_record("r.vcf", *record)
                  : Result<TextVariantView>(record.error());
  if (GetParam().message.empty()) {
    EXPECT_TRUE(view.ok()) << view.error().display();
    return;
  }
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().kind(), ErrorKind::invalid_source);
  EXPECT_EQ(view.error().display(), "invalid source r.vcf: " + GetParam().message);
}

// Traced: a position of 0 or "." counts as missing. 4294967295 is accepted, while 4294967296 is
// out of range, so positions must fit in 32 unsigned bits. An ALT of "." or one with an empty
// first allele has fewer than two alleles, but a trailing comma ("T,") passes. A non-numeric QUAL
// fails, while "nan" passes.
INSTANTIATE_TEST_SUITE_P(
    Fields, ViewError,
    ::testing::Values(
        ViewCase{"1\t5\t.\tA\tT\t.\t.", "text VCF record error: record has fewer than 8 tab-separated columns"},
        ViewCase{"", "text VCF record error: record has fewer than 8 tab-separated columns"},
        ViewCase{"\xff\t5\t.\tA\tT\t.\t.\t.", "text VCF record error: stream did not contain valid UTF-8"},
        ViewCase{"\t5\t.\tA\tT\t.\t.\t.", "vcf record is missing a chromosome id"},
        ViewCase{"1\t.\t.\tA\tT\t.\t.\t.", "vcf record position is missing"},
        ViewCase{"1\t0\t.\tA\tT\t.\t.\t.", "vcf record position is missing"},
        ViewCase{"1\t4294967296\t.\tA\tT\t.\t.\t.", "vcf record position is out of range"},
        ViewCase{"1\t99999999999999999999999\t.\tA\tT\t.\t.\t.", "vcf record position is out of range"},
        ViewCase{"1\t4294967295\t.\tA\tT\t.\t.\t.", ""},
        ViewCase{"1\t12a\t.\tA\tT\t.\t.\t.", "vcf position error: invalid digit found in string"},
        ViewCase{"1\t\t.\tA\tT\t.\t.\t.", "vcf position error: cannot parse integer from empty string"},
        ViewCase{"1\t5\t.\tA\t.\t.\t.\t.", "vcf record 1:5 has fewer than two alleles"},
        ViewCase{"1\t5\t.\tA\t,T\t.\t.\t.", "vcf record 1:5 has fewer than two alleles"},
        ViewCase{"1\t5\t.\tA\tT,\t.\t.\t.", ""},
        ViewCase{"1\t5\t.\tA\tT\tabc\t.\t.", "vcf qual error: invalid float literal"},
        ViewCase{"1\t5\t.\tA\tT\tnan\t.\t.", ""}),
    CaseIndexName{});

TEST(TextView, AnswersTheFilterQuestions) {
  // "+77" parses as 77, and the ID "rs1;rs2" yields only its first entry.
  const TextVcfRecord record = record_of("chr2\t+77\trs1;rs2\tAC\tG,T\t12.5\tPASS\tX=1\tGT\t0/1");
  const TextVariantView view = text_variant_view_from_text_record("r.vcf", record).value();
  EXPECT_EQ(view.chrom(), "chr2");
  EXPECT_EQ(view.pos(), 77u);
  EXPECT_EQ(view.id(), "rs1");
  EXPECT_EQ(view.a0(), "AC");
  // a1 is the first ALT allele, while alt_alleles returns the whole ALT text.
  EXPECT_EQ(view.a1(), "G");
  EXPECT_EQ(view.alt_alleles(), "G,T");
  EXPECT_EQ(view.qual(), 12.5f);
  // sample_text holds FORMAT and every sample column, still joined by their tabs.
  EXPECT_EQ(record.sample_text, "GT\t0/1");

  const TextVariantView dots =
      text_variant_view_from_text_record("r.vcf", record_of("1\t5\t.\tA\tT\tNaN\t.\t.")).value();
  EXPECT_EQ(dots.id(), ".");
  // A QUAL of "NaN" is treated as missing, not stored as a NaN value.
  EXPECT_FALSE(dots.qual().has_value());
  EXPECT_FALSE(dots.has_qual());
  const TextVariantView empty_first =
      text_variant_view_from_text_record("r.vcf", record_of("1\t5\t;rs2\tA\tT\t.\t.\t.")).value();
  // An empty first ID entry reads as ".", the same as an absent ID.
  EXPECT_EQ(empty_first.id(), ".");
  EXPECT_EQ(text_record_label(record), "chr2:77");
}

// ---- candidate step (through the whole read) ----

struct CandidateRun {
  std::vector<std::string> kept;
  ReadDiagnostics counters;
  std::optional<std::string> error;
};

// Runs a whole read with an optional filter and window. It returns the kept IDs and the counters,
// or, on failure, only the error's display text.
CandidateRun read_candidates(const std::string& path, std::optional<filter::VariantFilter> f,
                             std::optional<VariantWindow> window) {
  BlockReadOptions options;
  options.filter = std::move(f);
  options.window = window;
  // Asks for variant rows in the output; the loop below reads their IDs from them.
  options.return_variants = true;
  CandidateRun run;
  Result<BlockOutput> read = testing_support::read_whole_source(VcfMembers{path}, std::move(options));
  if (!read.ok()) {
    run.error = read.error().display();
    return run;
  }
  // std::get throws if the read produced a different output alternative.
  const auto& matrix = std::get<DenseGenotypeMatrix>(*read);
  run.counters = matrix.diagnostics;
  for (std::size_t i = 0; i < matrix.variants->row_count(); ++i) {
    run.kept.emplace_back(matrix.variants->id.value(i));
  }
  return run;
}

// Records v1 .. v{count} at positions 10, 20, ...; v3 carries `alt`, and the calls of
// the first `homozygous` records are 0/0 (0/1 after).
std::string numbered_vcf(int count, const std::string& alt = "T", int homozygous = 0) {
  std::string text = vcf_header({"A"});
  for (int i = 1; i <= count; ++i) {
    // For example, with alt "G,C" the third line is "1\t30\tv3\tA\tG,C…", which is the record
    // "1:30" named in the multi-ALT error.
    text += "1\t" + std::to_string(i * 10) + "\tv" + std::to_string(i) + "\tA\t" +
            (i == 3 ? alt : "T") + "\t.\t.\t.\tGT\t" + (i <= homozygous ? "0/0" : "0/1") + "\n";
  }
  return text;
}

class Candidate : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    write_file(path, text);
    return path;
  }
  ScratchDir dir_;
};

// VariantWindow{2, 3} skips two passing variants and keeps the next three, so v1 and v2 are passed
// over and v3 to v5 are kept.
TEST_F(Candidate, WindowCountsPassingVariants) {
  const CandidateRun run =
      read_candidates(write("w.vcf", numbered_vcf(10)), std::nullopt, VariantWindow{2, 3});
  EXPECT_EQ(run.kept, (std::vector<std::string>{"v3", "v4", "v5"}));
  // The read stops right after its last kept variant.
  EXPECT_EQ(run.counters.candidate_variants, 5u);
}

TEST_F(Candidate, MultiAltFailsOnlyWhenKept) {
  const std::string path = write("m.vcf", numbered_vcf(4, "G,C"));
  // Kept: the multi-ALT record ends the read.
  const CandidateRun kept = read_candidates(path, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept.error.has_value());
  EXPECT_EQ(*kept.error,
            "invalid source " + path + ": vcf dense reads require biallelic records; record 1:30 "
            "has multi-ALT alleles: multi-ALT records are not supported");
  // Outside the window or rejected by the filter: never checked.
  EXPECT_FALSE(read_candidates(path, std::nullopt, VariantWindow{0, 2}).error.has_value());
  const filter::VariantFilter not_v3 = compile_filter(
      {{"op", "not"}, {"expr", predicate("id_in", {{"values", {"v3"}}})}});
  // The filter drops v3 on its metadata before its allele count is checked. candidate_variants is
  // still 4, so a record dropped this way still counts as a candidate.
  const CandidateRun filtered = read_candidates(path, not_v3, std::nullopt);
  EXPECT_FALSE(filtered.error.has_value()) << *filtered.error;
  EXPECT_EQ(filtered.counters.dropped_metadata_variants, 1u);
  EXPECT_EQ(filtered.counters.candidate_variants, 4u);
}

TEST_F(Candidate, GenotypeFiltersDeferTheWindowAndRegionSkipsUncounted) {
  // v1 and v2 are monomorphic: dropped on their genotypes, they use no room of the window.
  const filter::VariantFilter maf = compile_filter(predicate("maf", {{"min", 0.1}}));
  const CandidateRun decided =
      read_candidates(write("g.vcf", numbered_vcf(4, "T", 2)), maf, VariantWindow{0, 1});
  EXPECT_EQ(decided.kept, (std::vector<std::string>{"v3"}));
  EXPECT_EQ(decided.counters.candidate_variants, 3u);
  EXPECT_EQ(decided.counters.dropped_genotype_variants, 2u);

  // An indexed read drops the records of its chunks outside the region uncounted.
  const std::string plain = write("r.vcf", numbered_vcf(3));
  // Needs bgzip and tabix on the PATH. They build a compressed copy with its index so the read
  // below takes the indexed path.
  ASSERT_TRUE(run("bgzip -c " + quote(plain) + " > " + quote(plain + ".gz") + " && tabix -p vcf " +
                  quote(plain + ".gz")));
  const CandidateRun regional =
      read_candidates(plain + ".gz", compile_filter(region_filter("1:15-25")), std::nullopt);
  EXPECT_EQ(regional.kept, (std::vector<std::string>{"v2"}));
  EXPECT_EQ(regional.counters.candidate_variants, 1u);
}

TEST(MetadataRows, WritesRowsPlainOrFlipped) {
  const TextVariantView view =
      text_variant_view_from_text_record("r.vcf", record_of("1\t5\trs9\tA\tG\t.\t.\t.")).value();
  // Room for the two rows pushed below.
  VariantMetadataBuffers rows = VariantMetadataBuffers::with_capacity(2);
  ASSERT_TRUE(push_view_row(rows, view, filter::VariantStats{}).ok());
  // The fourth argument true swaps the alleles: row 1 has a0 "G" and a1 "A", while the ID stays
  // "rs9".
  ASSERT_TRUE(push_view_row(rows, view, std::nullopt, true).ok());
  ASSERT_EQ(rows.row_count(), 2u);
  EXPECT_EQ(rows.a0.value(0), "A");
  EXPECT_EQ(rows.a1.value(0), "G");
  EXPECT_EQ(rows.a0.value(1), "G");
  EXPECT_EQ(rows.a1.value(1), "A");
  EXPECT_EQ(rows.id.value(1), "rs9");
}

}  // namespace
}  // namespace tamsu
