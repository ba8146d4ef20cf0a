// BCF GT and DS decoding on files written by bcftools (from VCF text) and by htslib
// (typed values bcftools would not write): hard calls, phased haplotypes, the phasing
// probe, dosages, and records holding fewer samples than the header.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "bcf_fixtures.hpp"
#include "io/formats/vcf/bcf/decode.hpp"
#include "io/formats/vcf/bcf/haplotype.hpp"
#include "io/formats/vcf/bcf/record.hpp"
#include "io/formats/vcf/bcf/source.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using namespace bcf_testing;

// What one sample's GT decodes to: "0", "1", "2", "NA" for hard calls; "a,b" for
// haplotypes (each 0, 1 or NA); otherwise the expected error text.
struct GtCase {
  // The GT text written for sample S. "<column>" instead writes a bare "." as the whole sample
  // column.
  const char* token;
  // Expected substring of the counts-mode decode for S.
  const char* hardcall;
  // Expected substring of the phased decode, as two haplotype values or an error text.
  const char* haplotype;
};

// The position in this table fixes the record: case i is written as ID "c{i}" at position 100+i,
// so "./1" at index 5 appears as "c5" in its error texts.
const GtCase kGtCases[] = {
    {"0/0", "0", "vcf haplotype read record c0 contains an unphased GT separator in a retained "
                 "haplotype variant"},
    {"0|1", "1", "0,1"},
    {"1|0", "1", "1,0"},
    {"1|1", "2", "1,1"},
    {".|.", "NA", "NA,NA"},
    {"./1", "NA", "vcf haplotype read record c5 contains an unphased GT separator in a retained "
                  "haplotype variant"},
    {".|1", "NA", "NA,1"},
    {"0/.", "NA", "vcf haplotype read record c7 contains an unphased GT separator in a retained "
                  "haplotype variant"},
    {"0|.", "NA", "0,NA"},
    {".", "NA", "vcf record c9 has non-diploid GT with 1 alleles"},
    {"1", "vcf record c10 has non-diploid GT with 1 alleles",
     "vcf record c10 has non-diploid GT with 1 alleles"},
    {"0|1|1", "vcf record c11 has non-diploid GT with at least 3 alleles",
     "vcf record c11 has non-diploid GT with at least 3 alleles"},
    {"0|2", "vcf record c12 has multiallelic GT allele index 2",
     "vcf record c12 has multiallelic GT allele index 2"},
    // The phasing of the second allele is judged before its index.
    {"0/2", "vcf record c13 has multiallelic GT allele index 2",
     "vcf haplotype read record c13 contains an unphased GT separator"},
    {"3|1", "vcf record c14 has multiallelic GT allele index 3",
     "vcf record c14 has multiallelic GT allele index 3"},
    // A whole sample column "." (no GT written for the sample).
    {"<column>", "NA", "vcf record c15 has non-diploid GT with 1 alleles"},
};

// On failure this returns the error display; otherwise it joins the values with commas. missing
// must be ascending, since one cursor walks it alongside the values. Example: values {0,1} with
// missing {1} gives "0,NA". Values are cast to int, and the tests match with find, so an
// expectation is a substring.
std::string describe(const Status& status, std::span<const float> values,
                     std::span<const std::uint64_t> missing, bool haplotype) {
  if (!status.ok()) return status.error().display();
  std::string text;
  std::size_t next = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ",";
    if (next < missing.size() && missing[next] == i) {
      ++next;
      text += "NA";
    } else {
      text += std::to_string(static_cast<int>(values[i]));
    }
  }
  (void)haplotype;
  return text;
}

// Builds one BCF shared by every test in the suite: one record per GT case, with sample S carrying
// the case and sample T always 0/0.
class TokenTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    std::vector<std::string> records;
    for (std::size_t i = 0; i < std::size(kGtCases); ++i) {
      const std::string token = kGtCases[i].token;
      const std::string column = token == "<column>" ? "." : token;
      // Listing DS in FORMAT makes the lone "." stand for the whole sample column rather than one
      // GT value.
      const std::string format = token == "<column>" ? "GT:DS" : "GT";
      records.push_back("1\t" + std::to_string(100 + i) + "\tc" + std::to_string(i) +
                        "\tA\tG\t.\t.\t.\t" + format + "\t" + column + "\t0/0");
    }
    path_ = bcf_from_vcf(*dir_, "tokens", vcf_text({"S", "T"}, records));
  }
  static void TearDownTestSuite() { delete dir_; }

  static ScratchDir* dir_;
  static std::string path_;
};

ScratchDir* TokenTable::dir_ = nullptr;
std::string TokenTable::path_;

TEST_F(TokenTable, HardCallsAndHaplotypesFollowTheBcfRules) {
  // Keeping only S gives one hard call and two haplotype slots per record.
  Result<BcfInput> input = open_bcf_input(path_, std::vector<std::string>{"S"});
  ASSERT_TRUE(input.ok()) << input.error().display();
  BcfReader& reader = input->reader;
  const BcfSampleSelection samples{input->selection.indices, false};
  BcfDenseDecodeBuffers buffers;
  std::vector<float> hardcall(1);
  std::vector<float> haplotypes(2);
  BcfMissingPositions haplotype_missing;
  for (const GtCase& c : kGtCases) {
    ASSERT_TRUE(reader.read_next().value());
    // BCF_UN_STR unpacks ID and alleles; the error texts name the record by its ID.
    ASSERT_EQ(bcf_unpack(reader.record(), BCF_UN_STR), 0);
    const Status called = decode_bcf_gt_record(path_, reader.keys(), reader.record(), samples,
                                               GtDecodeMode::counts, hardcall, buffers);
    const std::string got = describe(called, hardcall, buffers.missing.positions(), false);
    EXPECT_NE(got.find(c.hardcall), std::string::npos) << c.token << ": " << got;
    const Status phased = decode_bcf_phased_record(path_, reader.keys(), reader.record(), samples,
                                                   haplotypes, haplotype_missing);
    const std::string got_haplotypes =
        describe(phased, haplotypes, haplotype_missing.positions(), true);
    EXPECT_NE(got_haplotypes.find(c.haplotype), std::string::npos) << c.token << ": " << got_haplotypes;
    // Refusals of unphased separators are unsupported representations. Any other refusal, such as
    // non-diploid or multiallelic GT, is invalid source data.
    if (!phased.ok() && std::string(c.haplotype).find("unphased") != std::string::npos) {
      EXPECT_EQ(phased.error().kind(), ErrorKind::unsupported_representation);
    } else if (!phased.ok()) {
      EXPECT_EQ(phased.error().kind(), ErrorKind::invalid_source);
    }
  }
  // Exactly one record per table case was written.
  EXPECT_FALSE(reader.read_next().value());
}

TEST_F(TokenTable, CountsAndStatisticsCoverTheSelectedSamplesOnly) {
  Result<BcfInput> input = open_bcf_input(path_, std::nullopt);
  ASSERT_TRUE(input.ok());
  BcfReader& reader = input->reader;
  // Every sample is selected, with the flag set that takes the whole-record path.
  const BcfSampleSelection samples{input->selection.indices, true};
  BcfDenseDecodeBuffers buffers;
  std::vector<float> values(2);
  ASSERT_TRUE(reader.read_next().value());  // 0/0 and 0/0
  // The second record: S is 0|1 (c1) and T is 0/0 (c0), so each count is 1.
  ASSERT_TRUE(reader.read_next().value());  // 0|1 and 0/0
  ASSERT_TRUE(decode_bcf_gt_record(path_, reader.keys(), reader.record(), samples,
                                   GtDecodeMode::counts, values, buffers).ok());
  ASSERT_TRUE(buffers.counts.has_value());
  EXPECT_EQ(buffers.counts->c0, 1u);
  EXPECT_EQ(buffers.counts->c1, 1u);
  // Each mode fills only its own summary and leaves the other empty.
  EXPECT_FALSE(buffers.stats.has_value());
  ASSERT_TRUE(decode_bcf_gt_record(path_, reader.keys(), reader.record(), samples,
                                   GtDecodeMode::stats, values, buffers).ok());
  ASSERT_TRUE(buffers.stats.has_value());
  EXPECT_FALSE(buffers.counts.has_value());
  // One ALT allele among four called alleles gives 1/4 = 0.25.
  EXPECT_DOUBLE_EQ(*buffers.stats->maf, 0.25);
}

// ---- typed series written through htslib ----

struct TypedCase {
  const char* name;
  TypedSeries gt;
  // The expected substring for sample A, the only sample kept.
  const char* hardcall;   // for sample 0
  const char* haplotype;  // for sample 0
  // The expected answer of bcf_record_has_phased_genotype, which reads the record for both samples
  // and takes no selection.
  bool phased;            // the probe over both samples
};

// Sample 1 carries allele 70 where a test needs the series stored as int16.
std::vector<TypedCase> typed_cases() {
  const auto ints = [](std::vector<std::int32_t> values) {
    return TypedSeries{"GT", BCF_HT_INT, 2, std::move(values), {}};
  };
  return {
      {"int16", ints({allele(0), allele(1, true), allele(70), allele(0)}), "1", "0,1", true},
      {"int32", ints({allele(1), allele(1), allele(40000), allele(0)}), "2",
       "vcf haplotype read record rs1 contains an unphased", false},
      {"int16 haploid", ints({allele(1), kVectorEnd, allele(70), allele(0)}),
       "vcf record rs1 has non-diploid GT with 1 alleles",
       "vcf record rs1 has non-diploid GT with 1 alleles", false},
      {"int8 haploid is not phased", ints({allele(1), kVectorEnd, allele(0), kVectorEnd}),
       "non-diploid GT with 1 alleles", "non-diploid GT with 1 alleles", false},
      {"no alleles", ints({kVectorEnd, kVectorEnd, allele(0), allele(0)}),
       "vcf record rs1 has non-diploid GT with 0 alleles",
       "vcf record rs1 has non-diploid GT with 0 alleles", false},
      {"sample without GT", ints({kMissingValue, kVectorEnd, allele(0), allele(1, true)}), "NA",
       "NA,NA", true},
      {"first allele's mark is not phasing", ints({allele(0, true), allele(1), allele(0), allele(1)}),
       "1", "unphased", false},
      {"negative value", ints({-6, allele(1), allele(0), allele(1)}),
       "bcf genotype allele error: invalid allele value -6",
       "bcf genotype allele error: invalid allele value -6", false},
      {"float GT",
       TypedSeries{"GT", BCF_HT_REAL, 2, {}, {0.0f, 1.0f, 1.0f, 1.0f}},
       "bcf genotype series error: FORMAT/GT holds float values; expected int8, int16 or int32",
       "bcf genotype series error: FORMAT/GT holds float values", false},
  };
}

class TypedGt : public ::testing::TestWithParam<std::size_t> {};

// Each case is written as a single record rs1 with samples A and B, and only A is decoded.
TEST_P(TypedGt, DecodesTheStoredType) {
  const TypedCase c = typed_cases()[GetParam()];
  ScratchDir dir;
  const std::string path = dir.file("t.bcf");
  write_typed_bcf(path, {"A", "B"}, {TypedRecord{0, 99, "rs1", "A,G", {c.gt}}});
  Result<BcfInput> input = open_bcf_input(path, std::vector<std::string>{"A"});
  ASSERT_TRUE(input.ok()) << input.error().display();
  BcfReader& reader = input->reader;
  ASSERT_TRUE(reader.read_next().value());
  ASSERT_EQ(bcf_unpack(reader.record(), BCF_UN_STR), 0);
  const BcfSampleSelection samples{input->selection.indices, false};
  BcfDenseDecodeBuffers buffers;
  std::vector<float> values(1);
  const Status called = decode_bcf_gt_record(path, reader.keys(), reader.record(), samples,
                                             GtDecodeMode::values, values, buffers);
  const std::string got = describe(called, values, buffers.missing.positions(), false);
  EXPECT_NE(got.find(c.hardcall), std::string::npos) << c.name << ": " << got;
  std::vector<float> haplotypes(2);
  BcfMissingPositions missing;
  const Status phased = decode_bcf_phased_record(path, reader.keys(), reader.record(), samples,
                                                 haplotypes, missing);
  const std::string got_haplotypes = describe(phased, haplotypes, missing.positions(), true);
  EXPECT_NE(got_haplotypes.find(c.haplotype), std::string::npos) << c.name << ": " << got_haplotypes;
  const Result<bool> probe = bcf_record_has_phased_genotype(path, reader.keys(), reader.record());
  // A negative first code other than htslib's missing and vector-end sentinels. The probe refuses
  // it just as it refuses a float GT.
  const bool refused_value =
      c.gt.ht_type == BCF_HT_INT && c.gt.ints[0] < 0 && c.gt.ints[0] != kMissingValue &&
      c.gt.ints[0] != kVectorEnd;
  if (c.gt.ht_type == BCF_HT_REAL || refused_value) {
    ASSERT_FALSE(probe.ok()) << c.name;
    EXPECT_EQ(probe.error().kind(), ErrorKind::invalid_source);
  } else {
    ASSERT_TRUE(probe.ok()) << c.name << ": " << probe.error().display();
    EXPECT_EQ(probe.value(), c.phased) << c.name;
  }
}

// The range end must equal the table size, which the test below checks.
INSTANTIATE_TEST_SUITE_P(Series, TypedGt, ::testing::Range<std::size_t>(0, 9),
                         testing_support::CaseIndexName());

TEST(TypedGt, CaseTableSizeMatchesTheInstantiation) { EXPECT_EQ(typed_cases().size(), 9u); }

// ---- DS ----

struct DsCase {
  const char* name;
  TypedSeries ds;
  const char* expected;  // values of both samples, or the error
  ErrorKind kind;
};

// The missing and vector-end floats are htslib's sentinel bit patterns, set through its macros
// rather than written as literals. The kind is checked only when decoding fails, so it is ignored
// for the first two cases.
std::vector<DsCase> ds_cases() {
  const auto floats = [](std::vector<float> values) {
    return TypedSeries{"DS", BCF_HT_REAL, 1, {}, std::move(values)};
  };
  float missing;
  float vector_end;
  bcf_float_set_missing(missing);
  bcf_float_set_vector_end(vector_end);
  const float inf = std::numeric_limits<float>::infinity();
  return {
      {"plain", floats({0.0f, 2.0f}), "0,2", ErrorKind::invalid_source},
      {"missing and vector end", floats({missing, vector_end}), "NA,NA", ErrorKind::invalid_source},
      {"above 2", floats({2.0001f, 1.0f}),
       "vcf record rs1 has invalid FORMAT/DS value 2.0001; expected finite value in [0, 2]",
       ErrorKind::invalid_source},
      {"negative", floats({0.5f, -0.25f}), "invalid FORMAT/DS value -0.25", ErrorKind::invalid_source},
      {"infinite", floats({inf, 1.0f}), "invalid FORMAT/DS value inf", ErrorKind::invalid_source},
      {"NaN", floats({std::nanf(""), 1.0f}), "invalid FORMAT/DS value NaN", ErrorKind::invalid_source},
      {"integer", TypedSeries{"DS", BCF_HT_INT, 1, {1, 2}, {}},
       "vcf dosage reads require scalar FORMAT/DS float values", ErrorKind::unsupported_representation},
      {"two per sample", TypedSeries{"DS", BCF_HT_REAL, 2, {}, {0.5f, 0.5f, 1.0f, 1.0f}},
       "vcf dosage reads require scalar FORMAT/DS float values", ErrorKind::unsupported_representation},
      {"no DS", TypedSeries{"GT", BCF_HT_INT, 2, {2, 2, 2, 2}, {}},
       "vcf dosage reads require FORMAT/DS values: missing DS", ErrorKind::unsupported_representation},
  };
}

class Dosages : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Dosages, AreOneFloatPerSampleInRange) {
  const DsCase c = ds_cases()[GetParam()];
  ScratchDir dir;
  const std::string path = dir.file("d.bcf");
  // Written with both samples, and both are decoded through the whole-record path.
  write_typed_bcf(path, {"A", "B"}, {TypedRecord{0, 99, "rs1", "A,G", {c.ds}}});
  Result<BcfInput> input = open_bcf_input(path, std::nullopt);
  ASSERT_TRUE(input.ok());
  BcfReader& reader = input->reader;
  ASSERT_TRUE(reader.read_next().value());
  ASSERT_EQ(bcf_unpack(reader.record(), BCF_UN_STR), 0);
  std::vector<float> values(2);
  BcfMissingPositions missing;
  const Status status = decode_bcf_ds_record(path, reader.keys(), reader.record(),
                                             BcfSampleSelection{input->selection.indices, true},
                                             values, missing);
  const std::string got = describe(status, values, missing.positions(), false);
  EXPECT_NE(got.find(c.expected), std::string::npos) << c.name << ": " << got;
  if (!status.ok()) {
    EXPECT_EQ(status.error().kind(), c.kind) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Series, Dosages, ::testing::Range<std::size_t>(0, 9),
                         testing_support::CaseIndexName());

TEST(Dosages, CaseTableSizeMatchesTheInstantiation) { EXPECT_EQ(ds_cases().size(), 9u); }

// ---- records with fewer samples than the header ----

TEST(ShortRecords, ASampleTheRecordDoesNotHoldIsRefusedOnlyWhenSelected) {
  ScratchDir dir;
  const std::string plain = dir.file("two.bcf");
  // Written uncompressed ("wbu") because edit_uncompressed_bcf_header works only on raw BCF bytes.
  // The GT codes {2,5,4,5} make A "0|1" and B "1|1".
  write_typed_bcf(plain, {"A", "B"},
                  {TypedRecord{0, 99, "rs7", "A,G",
                               {TypedSeries{"GT", BCF_HT_INT, 2, {2, 5, 4, 5}, {}},
                                TypedSeries{"DS", BCF_HT_REAL, 1, {}, {1.0f, 2.0f}}}}},
                  "wbu");
  // The header names a third sample that no record holds.
  const std::string path = dir.file("three.bcf");
  write_file(path, edit_uncompressed_bcf_header(read_file(plain), [](std::string text) {
               // The last "\tB" in the header text is the sample name in the #CHROM line.
               // Inserting "\tC" there names a third sample that the record does not hold.
               const std::size_t at = text.rfind("\tB");
               return text.insert(at + 2, "\tC");
             }));
  // Opens the file with the keep list and decodes its single record, as DS or as GT plus the
  // phased decode.
  const auto decode = [&](std::vector<std::string> keep, bool ds) -> Status {
    Result<BcfInput> input = open_bcf_input(path, keep);
    if (!input.ok()) return std::move(input).error();
    // The sample count comes from the edited header, even though the record holds two.
    EXPECT_EQ(input->samples.size(), 3u);
    BcfReader& reader = input->reader;
    EXPECT_TRUE(reader.read_next().value());
    EXPECT_EQ(bcf_unpack(reader.record(), BCF_UN_STR), 0);
    std::vector<float> values(keep.size());
    BcfDenseDecodeBuffers buffers;
    const BcfSampleSelection samples{input->selection.indices, false};
    if (ds) {
      return decode_bcf_ds_record(path, reader.keys(), reader.record(), samples, values,
                                  buffers.missing);
    }
    Status status = decode_bcf_gt_record(path, reader.keys(), reader.record(), samples,
                                         GtDecodeMode::values, values, buffers);
    std::vector<float> haplotypes(2 * keep.size());
    BcfMissingPositions missing;
    const Status phased = decode_bcf_phased_record(path, reader.keys(), reader.record(), samples,
                                                   haplotypes, missing);
    // The phased decode must accept or refuse together with the GT decode.
    EXPECT_EQ(phased.ok(), status.ok());
    return status;
  };
  // A sample missing from the record matters only when it is selected; keeping A and B, or B
  // alone, succeeds.
  EXPECT_TRUE(decode({"A", "B"}, false).ok());
  EXPECT_TRUE(decode({"B"}, true).ok());
  for (const bool ds : {false, true}) {
    // Selecting C reaches past the record's stored samples, in both the GT and DS decodes.
    const Status status = decode({"A", "C"}, ds);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::invalid_source);
    EXPECT_NE(status.error().display().find(ds ? "bcf record rs7 is missing a DS sample value"
                                               : "bcf record rs7 is missing a GT sample value"),
              std::string::npos)
        << status.error().display();
  }
}

}  // namespace
}  // namespace tamsu

namespace tamsu {
namespace {

// The every-sample path (eight samples at a time where the machine allows) against the
// one-sample-at-a-time path of a keep list naming every sample: same values, missing
// positions, counts and refusals, wherever in a group the unusual value lies.
TEST(WholeRecordPaths, AgreeWithTheSampleBySamplePath) {
  const char* tokens[] = {"0/0", "0|1", "1/0", "1|1", "./.", ".|1", "0/.", ".", "0/0", "1/1"};
  const char* rare[] = {"1", "0/2", "0|1|1"};
  const char* dosages[] = {"0", "0.25", "1", "2", ".", "1.5", "0.125", "1.75"};
  // 37 = 4×8 + 5, so besides full groups of eight the grouped path also meets a trailing partial
  // group.
  constexpr int kSamples = 37;
  std::vector<std::string> names;
  for (int s = 0; s < kSamples; ++s) names.push_back("s" + std::to_string(s));
  std::vector<std::string> records;
  unsigned state = 12345;
  // A fixed-seed linear congruential generator, so every run writes the same file.
  const auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int r = 0; r < 60; ++r) {
    std::string line = "1\t" + std::to_string(r + 1) + "\tr" + std::to_string(r) + "\tA\tG\t.\t.\t.\tGT:DS";
    // Every third record (r % 3 == 0), 20 in all, gets one sample at a random position carrying a
    // rare token; -1 means no such sample.
    const int odd = r % 3 == 0 ? static_cast<int>(next() % kSamples) : -1;
    for (int s = 0; s < kSamples; ++s) {
      const std::string gt = s == odd ? rare[next() % 3] : tokens[next() % 10];
      // The out-of-range DS 2.5 appears only where r % 5 == 1 and r % 3 == 0, that is at r = 6,
      // 21, 36 and 51.
      const std::string ds = r % 5 == 1 && s == odd ? "2.5" : dosages[next() % 8];
      line += "\t" + gt + ":" + ds;
    }
    records.push_back(line);
  }
  ScratchDir dir;
  const std::string path = bcf_from_vcf(dir, "wide", vcf_text(names, records));
  Result<BcfInput> input = open_bcf_input(path, std::nullopt);
  ASSERT_TRUE(input.ok());
  BcfReader& reader = input->reader;
  const std::vector<std::uint64_t>& every = input->selection.indices;
  // The same sample list decoded in groups and one sample at a time.
  const BcfSampleSelection grouped{every, true};
  const BcfSampleSelection one_by_one{every, false};
  std::size_t refusals = 0;
  while (reader.read_next().value()) {
    ASSERT_EQ(bcf_unpack(reader.record(), BCF_UN_STR), 0);
    for (const bool ds : {false, true}) {
      std::vector<float> a(kSamples);
      std::vector<float> b(kSamples);
      BcfDenseDecodeBuffers first;
      BcfDenseDecodeBuffers second;
      const Status sa = ds ? decode_bcf_ds_record(path, reader.keys(), reader.record(), grouped, a, first.missing)
                           : decode_bcf_gt_record(path, reader.keys(), reader.record(), grouped,
                                                  GtDecodeMode::counts, a, first);
      const Status sb = ds ? decode_bcf_ds_record(path, reader.keys(), reader.record(), one_by_one, b, second.missing)
                           : decode_bcf_gt_record(path, reader.keys(), reader.record(), one_by_one,
                                                  GtDecodeMode::counts, b, second);
      // Both paths must refuse the same records with the same text.
      ASSERT_EQ(sa.ok(), sb.ok());
      if (!sa.ok()) {
        EXPECT_EQ(sa.error().display(), sb.error().display());
        ++refusals;
        // A refused decode leaves no values worth comparing.
        continue;
      }
      EXPECT_EQ(a, b);
      EXPECT_EQ(std::vector<std::uint64_t>(first.missing.positions().begin(), first.missing.positions().end()),
                std::vector<std::uint64_t>(second.missing.positions().begin(), second.missing.positions().end()));
      if (!ds) {
        // Counts mode fills counts on both paths, so dereferencing them is valid here.
        EXPECT_EQ(first.counts->c0, second.counts->c0);
        EXPECT_EQ(first.counts->c1, second.counts->c1);
        EXPECT_EQ(first.counts->c2, second.counts->c2);
        EXPECT_EQ(first.counts->missing, second.counts->missing);
      }
    }
  }
  // Per the token table, each rare token is refused in counts mode. The 20 records that carry one
  // therefore give at least 20 GT refusals, plus the DS refusals.
  EXPECT_GT(refusals, 10u);
}

}  // namespace
}  // namespace tamsu
