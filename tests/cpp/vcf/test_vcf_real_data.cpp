// Text VCF decoding against bcftools on files written by plink2, bgzip, bcftools and
// tabix: hard calls, haplotypes, DS dosages, metadata, samples and indexed regions.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/dispatch/whole_read.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/source.hpp"
#include "vcf_fixtures.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using namespace vcf_testing;

// Builds one shared set of fixture files per suite with plink2, awk, bgzip, bcftools and tabix in
// a scratch directory. It then checks the text VCF decoders and source reads against what bcftools
// query prints for the same files. Each decoder test opens a file with open_text_vcf_input and
// reads records with read_text_vcf_record until it returns false. It decodes each record with a GT
// or DS decoder and compares the results value by value. Expected tables come from split_rows over
// bcftools output and are indexed by record, then by the sample column of the full file.
constexpr int kSamples = 40;
constexpr int kVariants = 1500;

// Splits text into rows at newlines and each row into fields at separator; when find returns npos,
// the last field runs to the end of the line. Only one empty field at the end is dropped, because
// formats such as "[%GT\t]\n" end every row with a tab: "0/1\t1/1\t" gives two fields, not three.
std::vector<std::vector<std::string>> split_rows(const std::string& text, char separator = '\t') {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = line.find(separator, start);
      fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!fields.empty() && fields.back().empty()) fields.pop_back();  // trailing tab
    rows.push_back(std::move(fields));
  }
  return rows;
}

// A GT string from bcftools as the engine's value, or -1 for a missing call.
float gt_value(const std::string& gt) {
  if (gt == "./." || gt == ".|.") return -1;
  // Counts ALT from the characters at offsets 0 and 2, on either side of the separator of a
  // diploid call: "0/1" gives 1, "1|1" gives 2 and "0|0" gives 0.
  return static_cast<float>((gt[0] == '1') + (gt[2] == '1'));
}

class RealData : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and every test reads the files it leaves in dir_; a failed
  // ASSERT returns from setup early, so the later files are never made.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    const std::string base = dir_->file("d");
    // Shell tail that keeps header lines and rewrites each record's POS as POS * 97 + 1, so POS 2
    // becomes 195; the spread-out positions let the region test pick ranges that hold some records
    // and miss others.
    const std::string shift =
        " | awk 'BEGIN{OFS=\"\\t\"} /^#/ {print; next} {$2 = $2 * 97 + 1; print}' > ";
    ASSERT_TRUE(run("plink2 --dummy " + std::to_string(kSamples) + " " + std::to_string(kVariants) +
                    " 0.02 acgt dosage-freq=0.3 --out " + quote(base) + " --silent"));
    // The DS-force export writes a DS for every call and becomes ds.vcf, from which every other
    // fixture is made; the plain DS export becomes drop.vcf, which DroppedTrailingDsIsRefused
    // expects to hold samples without a DS value.
    ASSERT_TRUE(run("plink2 --pfile " + quote(base) + " --export vcf vcf-dosage=DS-force --out " +
                    quote(base + "_ds") + " --silent"));
    ASSERT_TRUE(run("plink2 --pfile " + quote(base) + " --export vcf vcf-dosage=DS --out " +
                    quote(base + "_drop") + " --silent"));
    ASSERT_TRUE(run("cat " + quote(base + "_ds.vcf") + shift + quote(file("ds.vcf"))));
    ASSERT_TRUE(run("cat " + quote(base + "_drop.vcf") + shift + quote(file("drop.vcf"))));
    // A phased copy: every "/" of the genotype columns becomes "|".
    ASSERT_TRUE(run("awk 'BEGIN{OFS=\"\\t\"} /^#/ {print; next} {for (i = 10; i <= NF; i++) "
                    "gsub(\"/\", \"|\", $i); print}' " + quote(file("ds.vcf")) + " > " +
                    quote(file("phased.vcf"))));
    // The same records in three compressed forms: bgzip with a tabix .tbi index, bcftools -Oz
    // output, and a copy of that indexed with tabix -C, so region reads run against both index
    // kinds.
    ASSERT_TRUE(run("bgzip -c " + quote(file("ds.vcf")) + " > " + quote(file("ds.vcf.gz"))));
    ASSERT_TRUE(run("tabix -p vcf " + quote(file("ds.vcf.gz"))));
    ASSERT_TRUE(run("bcftools view -Oz -o " + quote(file("bc.vcf.bgz")) + " " +
                    quote(file("ds.vcf"))));
    ASSERT_TRUE(run("cp " + quote(file("bc.vcf.bgz")) + " " + quote(file("csi.vcf.gz")) +
                    " && tabix -C -p vcf " + quote(file("csi.vcf.gz"))));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // The doubled backslashes in callers' formats reach bcftools as the characters \t and \n, which
  // bcftools turns into tab and newline; extra carries options such as -r.
  static std::vector<std::vector<std::string>> query(const std::string& format,
                                                     const std::string& path,
                                                     const std::string& extra = "") {
    return split_rows(capture("bcftools query " + extra + " -f '" + format + "' " + quote(path)));
  }

  // Static, so the fixtures built once in SetUpTestSuite are shared by every test of the suite.
  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> RealData::dir_;

TEST_F(RealData, HardCallsEqualBcftoolsForEveryCompressionAndKeepList) {
  const auto expected = query("[%GT\\t]\\n", file("ds.vcf"));
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kVariants));
  const std::vector<std::string> keep = {"per3", "per17", "per39"};
  // Plain, tabix-bgzipped and bcftools-compressed copies are each read with all samples and with
  // the keep list, and all must match the one table taken from ds.vcf.
  for (const std::string name : {"ds.vcf", "ds.vcf.gz", "bc.vcf.bgz"}) {
    for (const bool with_keep : {false, true}) {
      const std::string path = file(name);
      auto keep_list = with_keep ? std::optional<std::vector<std::string>>(keep) : std::nullopt;
      Result<TextVcfInput> input = open_text_vcf_input(path, keep_list, std::nullopt);
      ASSERT_TRUE(input.ok()) << input.error().display();
      GtDecodeBuffers buffers;
      TextVcfRecord record;
      std::size_t row = 0;
      while (read_text_vcf_record(path, input->reader, record).value()) {
        ASSERT_TRUE(decode_gt_record(path, record, input->selection.indices,
                                     GtDecodeMode::counts, buffers).ok());
        // buffers.missing lists the kept positions that have a missing call; one cursor matches
        // them against k in ascending order, so each missing call is compared as -1 whatever
        // buffers.values holds there.
        std::size_t next_missing = 0;
        for (std::size_t k = 0; k < input->selection.indices.size(); ++k) {
          // expected is indexed by file column, not by kept position, so the selection index maps
          // k back to its sample column.
          const float want = gt_value(expected[row][input->selection.indices[k]]);
          const bool missing =
              next_missing < buffers.missing.size() && buffers.missing[next_missing] == k;
          if (missing) ++next_missing;
          ASSERT_EQ(missing ? -1.0f : buffers.values[k], want) << name << " row " << row;
        }
        ++row;
      }
      EXPECT_EQ(row, expected.size()) << name;
    }
  }
}

TEST_F(RealData, DosagesEqualBcftoolsAsFloat32) {
  const auto expected = query("[%DS\\t]\\n", file("ds.vcf"));
  // Decodes the bcftools-compressed copy while expecting the values printed from ds.vcf, which
  // holds the same records.
  const std::string path = file("bc.vcf.bgz");
  Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
  ASSERT_TRUE(input.ok());
  DsDecodeBuffers buffers;
  TextVcfRecord record;
  std::size_t row = 0;
  std::size_t missing_total = 0;
  while (read_text_vcf_record(path, input->reader, record).value()) {
    ASSERT_TRUE(decode_ds_record(path, record, input->selection.indices, buffers).ok());
    std::size_t next_missing = 0;
    for (std::size_t k = 0; k < buffers.values.size(); ++k) {
      const std::string& text = expected[row][k];
      if (text == ".") {
        ASSERT_LT(next_missing, buffers.missing.size());
        ASSERT_EQ(buffers.missing[next_missing++], k);
        continue;
      }
      float want = 0.0f;
      // Parses the bcftools text to the nearest float, so the ASSERT_EQ below requires the decoder
      // to produce exactly that float32, with no tolerance.
      std::from_chars(text.data(), text.data() + text.size(), want);
      ASSERT_EQ(buffers.values[k], want) << "row " << row << " sample " << k;
    }
    missing_total += buffers.missing.size();
    ++row;
  }
  EXPECT_EQ(row, static_cast<std::size_t>(kVariants));
  // With no missing DS in the fixture, the "." branch above would never run.
  EXPECT_GT(missing_total, 0u);
}

TEST_F(RealData, DroppedTrailingDsIsRefused) {
  const std::string path = file("drop.vcf");
  Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
  ASSERT_TRUE(input.ok());
  DsDecodeBuffers buffers;
  TextVcfRecord record;
  Status status = ok_status();
  // status.ok() is tested first, so no record is read after a decode fails; reaching end of input
  // without an error is reported by the ASSERT_FALSE below.
  while (status.ok() && read_text_vcf_record(path, input->reader, record).value()) {
    status = decode_ds_record(path, record, input->selection.indices, buffers);
  }
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().display().find("has unsupported FORMAT/DS: sample is missing DS value"),
            std::string::npos)
      << status.error().display();
}

TEST_F(RealData, HaplotypesEqualBcftools) {
  const std::string path = file("phased.vcf");
  const auto expected = query("[%GT\\t]\\n", path);
  Result<TextVcfInput> input = open_text_vcf_input(path, std::nullopt, std::nullopt);
  ASSERT_TRUE(input.ok());
  // The dense decoder stores sample k, haplotype h at 2k + h; the sparse one lists only the
  // haplotypes that carry ALT.
  HaplotypeDenseDecodeBuffers dense;
  SparseHaplotypeDecode sparse;
  TextVcfRecord record;
  std::size_t row = 0;
  while (read_text_vcf_record(path, input->reader, record).value()) {
    ASSERT_TRUE(decode_phased_gt_dense_record(path, record, input->selection.indices,
                                              GtDecodeMode::stats, dense).ok());
    ASSERT_TRUE(decode_phased_gt_sparse_record(path, record, input->selection.indices,
                                               GtDecodeMode::values, sparse).ok());
    std::vector<std::uint64_t> alt;
    // Rebuilds the expected ALT list from the bcftools calls: sample 3 with "0|1" lists haplotype
    // 7 and needs dense values 0 and 1 at 6 and 7. A '.' allele adds nothing and its dense value
    // is not checked.
    for (std::size_t k = 0; k < expected[row].size(); ++k) {
      const std::string& gt = expected[row][k];
      for (std::size_t h = 0; h < 2; ++h) {
        const char allele = gt[2 * h];
        if (allele == '1') alt.push_back(2 * k + h);
        if (allele != '.') {
          ASSERT_EQ(dense.values[2 * k + h], allele == '1' ? 1.0f : 0.0f);
        }
      }
    }
    EXPECT_EQ(sparse.alt_haplotypes, alt);
    EXPECT_TRUE(text_record_has_phased_genotype(record));
    ++row;
  }
  EXPECT_EQ(row, static_cast<std::size_t>(kVariants));
  // Only the copy whose separators were turned into "|" is flagged phased; ds.vcf keeps "/".
  EXPECT_TRUE(read_source_metadata(vcf_source(path))->phased);
  EXPECT_FALSE(read_source_metadata(vcf_source(file("ds.vcf")))->phased);
}

TEST_F(RealData, MetadataEqualsBcftools) {
  // Columns are compared as strings, so POS must print back exactly as bcftools prints it.
  const auto expected = query("%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\n", file("ds.vcf"));
  const std::vector<std::string> samples = [] {
    std::vector<std::string> names;
    for (const auto& row : split_rows(capture("bcftools query -l " + quote(file("ds.vcf")))))
      names.push_back(row[0]);
    return names;
  }();
  for (const std::string name : {"ds.vcf", "ds.vcf.gz", "bc.vcf.bgz"}) {
    Result<SourceMetadata> metadata = read_source_metadata(vcf_source(file(name)));
    ASSERT_TRUE(metadata.ok()) << metadata.error().display();
    ASSERT_EQ(metadata->variants.row_count(), expected.size());
    for (std::size_t r = 0; r < expected.size(); ++r) {
      ASSERT_EQ(metadata->variants.chrom.value(r), expected[r][0]);
      ASSERT_EQ(std::to_string(metadata->variants.pos[r]), expected[r][1]);
      ASSERT_EQ(metadata->variants.id.value(r), expected[r][2]);
      ASSERT_EQ(metadata->variants.a0.value(r), expected[r][3]);
      ASSERT_EQ(metadata->variants.a1.value(r), expected[r][4]);
    }
    ASSERT_EQ(metadata->samples.row_count(), samples.size());
    for (std::size_t s = 0; s < samples.size(); ++s) EXPECT_EQ(metadata->samples.iid.value(s), samples[s]);
  }
}

TEST_F(RealData, RegionsEqualBcftoolsKeptToPositionsInRange) {
  // Regions on the shifted positions: the third runs from the image of POS 700 to that of POS 900
  // under the awk rewrite, so records that had those positions sit exactly on its ends.
  const std::vector<filter::Region> regions = {
      {"1", 1, 1000}, {"1", 16000, 17000}, {"1", 97 * 700 + 1, 97 * 900 + 1}, {"1", 140000, 4000000}};
  for (const std::string name : {"ds.vcf.gz", "csi.vcf.gz"}) {
    for (const filter::Region& region : regions) {
      const std::string text = std::to_string(region.start) + "-" + std::to_string(region.end);
      std::vector<std::string> expected;
      // bcftools -r can also return records that overlap the region without starting in it, so
      // only rows whose POS lies in [start, end] are expected, and the engine must keep just
      // those.
      for (const auto& row : query("%POS\\t%ID\\n", file(name), "-r 1:" + text)) {
        const unsigned long pos = std::stoul(row[0]);
        if (pos >= region.start && pos <= region.end) expected.push_back(row[1]);
      }
      // The indexed read drops the records of its chunks outside the region uncounted.
      BlockReadOptions options;
      options.filter = compile_filter(region_filter("1:" + text));
      // Missing calls become NaN, so the missing genotypes of the fixture do not end the read.
      options.missing = MissingDataPolicy::nan;
      options.return_variants = true;
      Result<DenseGenotypeMatrix> read = read_dense_source(vcf_source(file(name)), options);
      ASSERT_TRUE(read.ok()) << read.error().display();
      std::vector<std::string> got;
      for (std::size_t i = 0; i < read->variants->row_count(); ++i) {
        got.emplace_back(read->variants->id.value(i));
      }
      const ReadDiagnostics& counters = read->diagnostics;
      EXPECT_EQ(got, expected) << name << " " << text;
      // The candidate count must equal the number of records whose POS lies in the range.
      EXPECT_EQ(counters.candidate_variants, expected.size());
    }
  }
}

}  // namespace
}  // namespace tamsu
