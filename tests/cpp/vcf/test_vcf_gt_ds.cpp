// GT and DS decoding of text records: tokens, reasons in order, modes, sample walking.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <list>
#include <random>
#include <string>

#include "../test_support.hpp"
#include "io/formats/vcf/dosage_fallback.hpp"
#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/plain_columns.hpp"
#include "io/formats/vcf/text/sample_columns.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "vcf_fixtures.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;
using namespace vcf_testing;

using testing_support::CaseIndexName;

// Every error message is prefixed with this path, as in "invalid source x.vcf: ...".
constexpr const char* kPath = "x.vcf";

// Records point into their line, so the test lines live until the end of the program.
TextVcfRecord record_of(std::string text) {
  // A std::list keeps each string where it was placed as more are added, so the views that earlier
  // records hold into their lines stay valid. A vector could move short strings on reallocation.
  static std::list<std::string> lines;
  const std::string& line = lines.emplace_back(std::move(text));
  auto record = parse_text_vcf_record(kPath, line);
  if (!record.ok()) ADD_FAILURE() << record.error().display();
  // On a parse failure the test is marked failed and an empty record is returned, so the caller
  // can go on.
  return record.ok() ? record.value() : TextVcfRecord{};
}

// Builds a record at chr1:100 with REF A and ALT T. GT errors are labelled by that locus; DS
// errors are labelled by the ID up to its first ";", here rs1.
std::string line_with(const std::string& format, const std::vector<std::string>& columns,
                      const std::string& id = "rs1;rs2") {
  std::string line = "chr1\t100\t" + id + "\tA\tT\t.\t.\t.\t" + format;
  for (const std::string& c : columns) line += "\t" + c;
  return line;
}

// ---- GT tokens ----

struct TokenCase {
  std::string token;
  // The ALT allele count of the call, and 0 for a missing one.
  float value;
  int code;  // -1: refused
  std::string reason;
};

class GtToken : public ::testing::TestWithParam<TokenCase> {};

// A refused token carries no result, only its reason text.
TEST_P(GtToken, DecodesOrNamesTheReason) {
  const TokenCase& c = GetParam();
  const GtTokenDecode decoded = decode_gt_token(c.token);
  if (c.code < 0) {
    ASSERT_FALSE(decoded.result.has_value());
    EXPECT_EQ(std::string(decoded.reason), c.reason);
  } else {
    ASSERT_TRUE(decoded.result.has_value());
    EXPECT_EQ(decoded.result->value, c.value);
    EXPECT_EQ(decoded.result->code, c.code);
    // The missing flag is set exactly for code 3.
    EXPECT_EQ(decoded.result->missing, c.code == 3);
  }
}

// Each refusal has its own reason. A wrong shape (one allele, three alleles, an empty half or a
// backslash) is non-diploid. An allele number above 1 is multiallelic, even when signed, next to a
// dot or overflowing. A half-missing or zero-padded call, or a doubled separator, is refused as
// not a biallelic hardcall.
INSTANTIATE_TEST_SUITE_P(
    TenTokensAndReasons, GtToken,
    ::testing::Values(
        TokenCase{"0/0", 0, 0, ""}, TokenCase{"0|0", 0, 0, ""}, TokenCase{"0/1", 1, 1, ""},
        TokenCase{"0|1", 1, 1, ""}, TokenCase{"1/0", 1, 1, ""}, TokenCase{"1|0", 1, 1, ""},
        TokenCase{"1/1", 2, 2, ""}, TokenCase{"1|1", 2, 2, ""}, TokenCase{"./.", 0, 3, ""},
        TokenCase{".|.", 0, 3, ""}, TokenCase{"", 0, -1, "non-diploid GT"},
        TokenCase{"0", 0, -1, "non-diploid GT"}, TokenCase{"1", 0, -1, "non-diploid GT"},
        TokenCase{".", 0, -1, "non-diploid GT"}, TokenCase{"0/1/1", 0, -1, "non-diploid GT"},
        TokenCase{"0/", 0, -1, "non-diploid GT"}, TokenCase{"0/2", 0, -1, "multiallelic GT"},
        TokenCase{"2/.", 0, -1, "multiallelic GT"}, TokenCase{"./3", 0, -1, "multiallelic GT"},
        TokenCase{"+2/0", 0, -1, "multiallelic GT"},
        TokenCase{"99999999999999999999/0", 0, -1, "multiallelic GT"},
        TokenCase{"./1", 0, -1, "expected diploid biallelic hardcall"},
        TokenCase{"0/.", 0, -1, "expected diploid biallelic hardcall"},
        TokenCase{"00/1", 0, -1, "expected diploid biallelic hardcall"},
        TokenCase{"0//1", 0, -1, "expected diploid biallelic hardcall"},
        TokenCase{"0\\1", 0, -1, "non-diploid GT"}),
    CaseIndexName{});

// ---- GT records ----

TEST(GtRecord, DecodesSelectedColumnsInEveryMode) {
  const TextVcfRecord record =
      record_of(line_with("GT:DS", {"0|1:0.9", "1/1:2", "./.:.", "0/0:0", "1|0"}));
  // Values follow the selection: samples 0, 2 and 4 give 1, 0 and 1. The missing list holds
  // position 1 of the selection (sample 2's slot), not the sample index.
  const std::vector<std::uint64_t> selected = {0, 2, 4};
  GtDecodeBuffers buffers;
  ASSERT_TRUE(decode_gt_record(kPath, record, selected, GtDecodeMode::values, buffers).ok());
  EXPECT_EQ(buffers.values, (std::vector<float>{1, 0, 1}));
  EXPECT_EQ(buffers.missing, (std::vector<std::uint64_t>{1}));
  EXPECT_FALSE(buffers.counts.has_value());
  EXPECT_FALSE(buffers.stats.has_value());

  // The same buffers are reused, and an empty selection clears the values left by the call above.
  ASSERT_TRUE(decode_gt_record(kPath, record, {}, GtDecodeMode::counts, buffers).ok());
  EXPECT_TRUE(buffers.values.empty());

  const std::vector<std::uint64_t> all = {0, 1, 2, 3, 4};
  // Over all five columns there is one 0/0, two heterozygous calls (0|1 and 1|0), one 1/1 and one
  // missing call.
  ASSERT_TRUE(decode_gt_record(kPath, record, all, GtDecodeMode::counts, buffers).ok());
  ASSERT_TRUE(buffers.counts.has_value());
  EXPECT_EQ(buffers.counts->c0, 1u);
  EXPECT_EQ(buffers.counts->c1, 2u);
  EXPECT_EQ(buffers.counts->c2, 1u);
  EXPECT_EQ(buffers.counts->missing, 1u);

  // Stats mode counts four called samples and drops the counts left by the previous mode, so only
  // the requested summary is present.
  ASSERT_TRUE(decode_gt_record(kPath, record, all, GtDecodeMode::stats, buffers).ok());
  ASSERT_TRUE(buffers.stats.has_value());
  EXPECT_EQ(buffers.stats->called, 4u);
  EXPECT_FALSE(buffers.counts.has_value());
}

TEST(GtRecord, FindsGtAfterOtherKeys) {
  // GT is found by its place in FORMAT, here second: 1/1 gives 2 and 0|1 gives 1.
  const TextVcfRecord record = record_of(line_with("DS:GT", {"0.1:1/1", "1:0|1"}));
  GtDecodeBuffers buffers;
  const std::vector<std::uint64_t> all = {0, 1};
  ASSERT_TRUE(decode_gt_record(kPath, record, all, GtDecodeMode::values, buffers).ok());
  EXPECT_EQ(buffers.values, (std::vector<float>{2, 1}));
}

struct GtErrorCase {
  std::string format;
  std::vector<std::string> columns;
  std::vector<std::uint64_t> selected;
  std::string message;
};

class GtRecordError : public ::testing::TestWithParam<GtErrorCase> {};

// Every record-level GT error is an invalid source that carries the locus label.
TEST_P(GtRecordError, FailsWithTheRecordLabel) {
  const GtErrorCase& c = GetParam();
  GtDecodeBuffers buffers;
  Status status = decode_gt_record(kPath, record_of(line_with(c.format, c.columns)), c.selected,
                                   GtDecodeMode::values, buffers);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::invalid_source);
  EXPECT_EQ(status.error().display(), "invalid source x.vcf: " + c.message);
}

// Besides the token reasons, two cases get their own messages: an index past the last column, and
// a column that stops before its GT piece.
INSTANTIATE_TEST_SUITE_P(
    Messages, GtRecordError,
    ::testing::Values(
        GtErrorCase{"DS", {"0.5"}, {0}, "vcf record chr1:100 is missing FORMAT/GT"},
        // Missing GT is reported even when no sample is selected.
        GtErrorCase{"DS", {"0.5"}, {}, "vcf record chr1:100 is missing FORMAT/GT"},
        GtErrorCase{"GT", {"0/1", "0"}, {0, 1},
                    "vcf record chr1:100 has unsupported GT: non-diploid GT"},
        GtErrorCase{"GT", {"0/1"}, {0, 3},
                    "vcf record chr1:100 has unsupported GT: selected sample index is outside "
                    "the record"},
        GtErrorCase{"DS:GT", {"0.5"}, {0},
                    "vcf record chr1:100 has unsupported GT: sample is missing GT value"},
        // A ":" inside the first three bytes ends the GT piece there.
        GtErrorCase{"GT:DS", {"0/:1"}, {0},
                    "vcf record chr1:100 has unsupported GT: non-diploid GT"},
        GtErrorCase{"GT", {"0:1"}, {0}, "vcf record chr1:100 has unsupported GT: non-diploid GT"},
        GtErrorCase{"DS:GT", {"0.5:"}, {0}, "vcf record chr1:100 has unsupported GT: non-diploid GT"},
        GtErrorCase{"GT", {"0/2"}, {0},
                    "vcf record chr1:100 has unsupported GT: multiallelic GT"},
        GtErrorCase{"GT", {"./1"}, {0},
                    "vcf record chr1:100 has unsupported GT: expected diploid biallelic "
                    "hardcall"}),
    CaseIndexName{});

TEST(GtRecord, StopsAfterTheLastSelectedColumn) {
  // Column 2 is garbage; selecting 0 and 1 never looks at it.
  const TextVcfRecord record = record_of(line_with("GT", {"0/1", "1/1", "bogus"}));
  GtDecodeBuffers buffers;
  const std::vector<std::uint64_t> selected = {0, 1};
  ASSERT_TRUE(decode_gt_record(kPath, record, selected, GtDecodeMode::counts, buffers).ok());
  // Counts mode still fills the values of the selected samples: 0/1 and 1/1 give 1 and 2.
  EXPECT_EQ(buffers.values, (std::vector<float>{1, 2}));
}

// Records read for every sample take shortcuts: GT-only records sixteen columns at a
// time while their columns are regular, and GT first of several keys a batch of columns
// at a time, then from each column's start. Whatever they meet must come out as token by
// token, the counts of every code included.
class GtShortcut : public ::testing::TestWithParam<std::string> {};

TEST_P(GtShortcut, DecodesLikeEachToken) {
  const std::string& format = GetParam();
  const std::string tail = format == "GT" ? "" : ":0.5";
  const char* tokens[] = {"0/0", "0|0", "0/1", "0|1", "1/0", "1|0", "1/1", "1|1", "./.", ".|."};
  std::mt19937 random(3);
  // The sample counts sit on and around the sixteen-column batches. 16 is one batch; 40 leaves 8
  // over, 67 leaves 3, 300 leaves 12 and 2001 leaves 1.
  for (const std::size_t samples : {16u, 40u, 67u, 300u, 2001u}) {
    std::vector<std::string> calls;
    // Two calls beyond the samples provide the extra, unread columns used below.
    for (std::size_t s = 0; s < samples + 2; ++s) calls.push_back(tokens[random() % 10]);
    // Builds a record of the given number of columns, where column bad holds the token bare,
    // without the format's tail. When bad equals samples, that column either lies beyond the
    // selection or is not built at all.
    const auto line_of = [&](std::size_t columns, std::size_t bad, const std::string& token) {
      std::vector<std::string> line;
      for (std::size_t s = 0; s < columns; ++s) line.push_back(s == bad ? token : calls[s] + tail);
      return record_of(line_with(format, line));
    };
    std::vector<std::uint64_t> every(samples);
    for (std::size_t s = 0; s < samples; ++s) every[s] = s;
    for (const GtDecodeMode mode : {GtDecodeMode::values, GtDecodeMode::counts}) {
      // Two extra columns that no sample reads, then exactly as many as read.
      for (const std::size_t present : {samples + 2, samples}) {
        GtDecodeBuffers buffers;
        // With samples plus two columns, the column at index samples is empty. The read must still
        // succeed, because no selected sample reaches it.
        ASSERT_TRUE(decode_gt_record(kPath, line_of(present, samples, ""), every, mode, buffers).ok());
        std::vector<std::uint64_t> missing;
        // Counts per code 0 to 3, expected from decoding each token on its own.
        std::array<std::uint64_t, 4> codes{};
        for (std::size_t s = 0; s < samples; ++s) {
          const GtTokenDecode token = decode_gt_token(calls[s]);
          ASSERT_EQ(buffers.values[s], token.result->value) << samples << " " << s;
          if (token.result->missing) missing.push_back(s);
          ++codes[token.result->code];
        }
        EXPECT_EQ(buffers.missing, missing);
        if (mode == GtDecodeMode::counts) {
          EXPECT_EQ(buffers.counts->c0, codes[0]);
          EXPECT_EQ(buffers.counts->c1, codes[1]);
          EXPECT_EQ(buffers.counts->c2, codes[2]);
          EXPECT_EQ(buffers.counts->missing, codes[3]);
        }
      }
    }
    // A refused call anywhere gives the same error as token by token; a column with a
    // piece beyond FORMAT (ignored) or without its trailing pieces reads the same.
    for (const std::size_t bad : {std::size_t{0}, samples / 2 + 1, samples - 9, samples - 1}) {
      for (const std::string token : {"0/2", "1", "0/1/1", "0/1:5:6", "1/1", "0/.", "./1"}) {
        GtDecodeBuffers buffers;
        const Status status = decode_gt_record(kPath, line_of(samples, bad, token), every,
                                               GtDecodeMode::values, buffers);
        // An extra piece beyond FORMAT is ignored, and a bare 1/1 lacks only the pieces after GT.
        // Both therefore read: 0/1 as 1 and 1/1 as 2.
        if (token == "0/1:5:6" || token == "1/1") {
          ASSERT_TRUE(status.ok()) << token;
          EXPECT_EQ(buffers.values[bad], token == "1/1" ? 2.0f : 1.0f);
          continue;
        }
        if (token == "0/." || token == "./1") {
          // A half-missing call is left to the token decoder, whatever it makes of it.
          const GtTokenDecode expected = decode_gt_token(token);
          ASSERT_EQ(status.ok(), expected.result.has_value()) << token;
          if (status.ok()) {
            EXPECT_EQ(buffers.values[bad], expected.result->value) << token;
          }
          continue;
        }
        ASSERT_FALSE(status.ok()) << token;
        // 0/2 names an allele above 1, while a single allele or three alleles are shape errors.
        const std::string reason = token == "0/2" ? "multiallelic GT" : "non-diploid GT";
        EXPECT_EQ(status.error().display(),
                  "invalid source x.vcf: vcf record chr1:100 has unsupported GT: " + reason);
      }
    }
    // Fewer columns than samples, however the last one ends.
    for (const std::size_t present : {samples - 1, std::size_t{1}}) {
      GtDecodeBuffers buffers;
      const Status status = decode_gt_record(kPath, line_of(present, samples, ""), every,
                                             GtDecodeMode::values, buffers);
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.error().display().find("selected sample index is outside the record"),
                std::string::npos);
    }
  }
}

// The three formats cover GT alone, GT first of two keys and GT first of three keys.
INSTANTIATE_TEST_SUITE_P(Formats, GtShortcut, ::testing::Values("GT", "GT:DS", "GT:AD:DP"));

// ---- phased ----

TEST(PhasedGt, DenseAndSparseAgree) {
  // The half-missing 0|. is accepted here; only its missing haplotype is reported.
  const TextVcfRecord record = record_of(line_with("GT", {"0|1", "1|1", "0|.", "1|0"}));
  const std::vector<std::uint64_t> all = {0, 1, 2, 3};
  HaplotypeDenseDecodeBuffers dense;
  ASSERT_TRUE(decode_phased_gt_dense_record(kPath, record, all, GtDecodeMode::stats, dense).ok());
  // There are two haplotype values per sample, in order. Sample 2's second haplotype is index 5,
  // so it is listed as missing with value 0.
  EXPECT_EQ(dense.values, (std::vector<float>{0, 1, 1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(dense.missing, (std::vector<std::uint64_t>{5}));
  ASSERT_TRUE(dense.stats.has_value());
  // Three of the four samples count as called.
  EXPECT_EQ(dense.stats->called, 3u);

  SparseHaplotypeDecode sparse;
  ASSERT_TRUE(decode_phased_gt_sparse_record(kPath, record, all, GtDecodeMode::values, sparse).ok());
  // The sparse form lists the indices of ALT haplotypes (1, 2, 3 and 6) and keeps only a flag for
  // missing. Values mode leaves no stats.
  EXPECT_EQ(sparse.alt_haplotypes, (std::vector<std::uint64_t>{1, 2, 3, 6}));
  EXPECT_TRUE(sparse.has_missing);
  EXPECT_FALSE(sparse.stats.has_value());
}

struct PhasedErrorCase {
  std::string token;
  ErrorKind kind;
  std::string reason;
};

class PhasedGtError : public ::testing::TestWithParam<PhasedErrorCase> {};

// The second column carries the bad token. The dense and sparse decoders must refuse it with the
// same kind and the same message.
TEST_P(PhasedGtError, RefusesWithItsKind) {
  const PhasedErrorCase& c = GetParam();
  const TextVcfRecord record = record_of(line_with("GT", {"0|1", c.token}));
  const std::vector<std::uint64_t> all = {0, 1};
  HaplotypeDenseDecodeBuffers dense;
  Status status = decode_phased_gt_dense_record(kPath, record, all, GtDecodeMode::values, dense);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), c.kind);
  EXPECT_NE(status.error().display().find("vcf record chr1:100 has unsupported GT: " + c.reason),
            std::string::npos)
      << status.error().display();
  SparseHaplotypeDecode sparse;
  Status sparse_status =
      decode_phased_gt_sparse_record(kPath, record, all, GtDecodeMode::values, sparse);
  ASSERT_FALSE(sparse_status.ok());
  EXPECT_EQ(sparse_status.error().display(), status.error().display());
}

// An unphased separator, even in a missing call, is an unsupported representation. A wrong allele
// count, allele number or separator is an invalid source.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PhasedGtError,
    ::testing::Values(
        PhasedErrorCase{"0/1", ErrorKind::unsupported_representation,
                        "contains an unphased GT separator in a retained haplotype variant"},
        PhasedErrorCase{"./.", ErrorKind::unsupported_representation,
                        "contains an unphased GT separator in a retained haplotype variant"},
        PhasedErrorCase{"0", ErrorKind::invalid_source, "expected diploid phased biallelic hardcall"},
        PhasedErrorCase{"0|2", ErrorKind::invalid_source,
                        "expected diploid phased biallelic hardcall"},
        PhasedErrorCase{"0|1|1", ErrorKind::invalid_source,
                        "expected diploid phased biallelic hardcall"},
        PhasedErrorCase{"0-1", ErrorKind::invalid_source,
                        "expected diploid phased biallelic hardcall"}),
    CaseIndexName{});

TEST(PhasedGt, ProbeLooksAtTheGtPieceOfEveryColumn) {
  EXPECT_TRUE(text_record_has_phased_genotype(record_of(line_with("GT", {"0/1", "0/0", "1|0"}))));
  EXPECT_FALSE(text_record_has_phased_genotype(record_of(line_with("GT", {"0/1", "0/0"}))));
  // A "|" in another key's piece is not phasing.
  EXPECT_FALSE(text_record_has_phased_genotype(record_of(line_with("GT:XX", {"0/1:a|b"}))));
  // GT may come after another key. The probe finds its piece in each column, and the second
  // column's 0|1 makes the record phased.
  EXPECT_TRUE(text_record_has_phased_genotype(record_of(line_with("XX:GT", {"a|b:0/1", "c:0|1"}))));
  // Without a GT key, no column is looked at.
  EXPECT_FALSE(text_record_has_phased_genotype(record_of(line_with("DS", {"0|1"}))));
  // A record with no FORMAT and no sample columns has no phased call.
  EXPECT_FALSE(text_record_has_phased_genotype(record_of("chr1\t100\t.\tA\tT\t.\t.\t.")));
}

// ---- DS ----

struct DsCase {
  std::string token;
  float value;
  bool missing;
  std::string message;  // empty: accepted
};

class DsToken : public ::testing::TestWithParam<DsCase> {};

TEST_P(DsToken, ParsesOrFailsInOrder) {
  const DsCase& c = GetParam();
  // The label is passed in directly, so every message names rs1.
  Result<vcf::DsToken> parsed = parse_ds_token(kPath, "rs1", c.token);
  if (!c.message.empty()) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::invalid_source);
    EXPECT_EQ(parsed.error().display(), "invalid source x.vcf: vcf record rs1 " + c.message);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().display();
  EXPECT_EQ(parsed->value, c.value);
  EXPECT_EQ(parsed->missing, c.missing);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, DsToken,
    ::testing::Values(
        DsCase{".", 0, true, ""}, DsCase{"0", 0, false, ""}, DsCase{"2", 2, false, ""},
        DsCase{"2.000", 2, false, ""}, DsCase{"0.25", 0.25f, false, ""},
        DsCase{"1e-1", 0.1f, false, ""}, DsCase{"+1.5", 1.5f, false, ""},
        DsCase{"2.0001", 0, false,
               "has invalid FORMAT/DS value 2.0001; expected finite value in [0, 2]"},
        DsCase{"-0.1", 0, false, "has invalid FORMAT/DS value -0.1; expected finite value in [0, 2]"},
        DsCase{"nan", 0, false, "has invalid FORMAT/DS value NaN; expected finite value in [0, 2]"},
        DsCase{"inf", 0, false, "has invalid FORMAT/DS value inf; expected finite value in [0, 2]"},
        DsCase{"1e99", 0, false, "has invalid FORMAT/DS value inf; expected finite value in [0, 2]"},
        DsCase{"0.5,0.5", 0, false,
               "has FORMAT/DS with multiple values for a sample; expected one"},
        DsCase{"\xff", 0, false, "has non-UTF8 FORMAT/DS value: \xEF\xBF\xBD"},
        DsCase{"abc", 0, false, "has invalid FORMAT/DS value abc: invalid float literal"},
        DsCase{"", 0, false,
               "has invalid FORMAT/DS value : cannot parse float from empty string"},
        DsCase{"1.5x", 0, false, "has invalid FORMAT/DS value 1.5x: invalid float literal"}),
    CaseIndexName{});

// The short-decimal path must round exactly like the full float parser.
TEST(DsToken, ShortDecimalsRoundLikeTheFullParser) {
  std::mt19937_64 random(7);
  // std::from_chars gives the correctly rounded float for each text, which is the reference both
  // paths must match exactly.
  auto check = [](const std::string& text) {
    float expected = 0.0f;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    Result<vcf::DsToken> parsed = parse_ds_token(kPath, "r", text);
    ASSERT_TRUE(parsed.ok()) << text;
    ASSERT_EQ(parsed->value, expected) << text;
  };
  // Whole records go through the word-wide path of the record decoder.
  // Lone digits are mixed in: they take the same branch-free path as decimals.
  std::vector<std::string> tokens;
  // A third of the tokens are a lone digit from 0 to 2. The rest are 0 or 1 with 1 to 7
  // zero-padded fraction digits, so 3 digits with fraction 7 give 0.007.
  for (int i = 0; i < 20000; ++i) {
    if (random() % 3 == 0) {
      tokens.push_back(std::to_string(random() % 3));
      continue;
    }
    const unsigned digits = 1 + static_cast<unsigned>(random() % 7);
    std::uint64_t scale = 1;
    for (unsigned d = 0; d < digits; ++d) scale *= 10;
    const std::string fraction = std::to_string(random() % scale);
    tokens.push_back(std::to_string(random() % 2) + "." + std::string(digits - fraction.size(), '0') +
                     fraction);
  }
  tokens.push_back("2");
  tokens.push_back("1.5");  // the last column: fewer than eight bytes follow
  // All tokens sit in one DS-only record that is read for every sample, so the record decoder's
  // fast path is compared with from_chars too.
  const TextVcfRecord record = record_of(line_with("DS", tokens));
  std::vector<std::uint64_t> all(tokens.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  DsDecodeBuffers buffers;
  ASSERT_TRUE(decode_ds_record(kPath, record, all, buffers).ok());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    float expected = 0.0f;
    std::from_chars(tokens[i].data(), tokens[i].data() + tokens[i].size(), expected);
    ASSERT_EQ(buffers.values[i], expected) << tokens[i];
  }
  // Every four-digit decimal from 0.0000 to 2.0000, 20001 texts in all.
  for (int v = 0; v <= 20000; ++v) {
    check(std::to_string(v / 10000) + "." + std::string(4 - std::to_string(v % 10000).size(), '0') +
          std::to_string(v % 10000));
  }
  // Then 200000 random decimals with 1 to 7 fraction digits go through the single-token parser.
  for (int i = 0; i < 200000; ++i) {
    const unsigned digits = 1 + static_cast<unsigned>(random() % 7);
    std::uint64_t scale = 1;
    for (unsigned d = 0; d < digits; ++d) scale *= 10;
    const std::uint64_t fraction = random() % scale;
    const std::string fraction_text = std::to_string(fraction);
    check(std::to_string(random() % 2) + "." + std::string(digits - fraction_text.size(), '0') +
          fraction_text);
  }
}

TEST(DsRecord, DecodesSelectedValuesAndMissing) {
  const TextVcfRecord record =
      record_of(line_with("GT:DS:GP", {"0/1:0.9:x", "1/1:2", "./.:.", "0/0:1e-2", "0:0.25:y", "1:1"}));
  DsDecodeBuffers buffers;
  const std::vector<std::uint64_t> selected = {1, 2, 3, 4, 5};
  ASSERT_TRUE(decode_ds_record(kPath, record, selected, buffers).ok());
  // Sample 3's 1e-2 becomes 0.01. Sample 2's missing dosage sits at selection position 1, with
  // value 0.
  EXPECT_EQ(buffers.values, (std::vector<float>{2, 0, 0.01f, 0.25f, 1}));
  EXPECT_EQ(buffers.missing, (std::vector<std::uint64_t>{1}));
}

TEST(DsRecord, PiecesBeyondALastDsKeyAreIgnored) {
  // DS last in FORMAT: the walk takes the rest of each column and cuts it at a ":" only
  // when the token does not read as a dosage at once.
  std::vector<std::string> columns;
  // Every third column of the first twelve carries a junk piece after its dosage.
  for (int s = 0; s < 12; ++s) columns.push_back(s % 3 == 0 ? "0/1:1.25:junk" : "1/1:0.5");
  // A missing dosage followed by another piece still counts as missing, at index 12.
  columns.push_back("0/1:.:x");
  columns.push_back("0/1:2");
  const TextVcfRecord record = record_of(line_with("GT:DS", columns));
  std::vector<std::uint64_t> all(columns.size());
  for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
  DsDecodeBuffers buffers;
  ASSERT_TRUE(decode_ds_record(kPath, record, all, buffers).ok());
  for (int s = 0; s < 12; ++s) EXPECT_EQ(buffers.values[s], s % 3 == 0 ? 1.25f : 0.5f) << s;
  EXPECT_EQ(buffers.missing, (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(buffers.values[13], 2.0f);
  // The cut at ":" happens before the range check, so the error names 2.5 without its trailing
  // piece.
  const TextVcfRecord bad = record_of(line_with("GT:DS", {"0/1:0.5", "0/1:2.5:1", "0/1:1"}));
  const Status status = decode_ds_record(kPath, bad, std::vector<std::uint64_t>{0, 1, 2}, buffers);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(),
            "invalid source x.vcf: vcf record rs1 has invalid FORMAT/DS value 2.5; expected "
            "finite value in [0, 2]");
}

TEST(DsRecord, WholeRecordsDecodeLikeEachToken) {
  // GT:DS records read for every sample take a shortcut from each column's start; any
  // column it does not take (a GT that is not three bytes) hands the rest to the
  // general walk. Every value must be the token's own.
  const char* calls[] = {"0/1", "1|1", "./.", "0", "0/1/1", "1/10"};
  // Calls whose length is not three bytes force the hand-over. The dosages include long fractions,
  // an exponent, a missing dot and a trailing zero.
  const char* dosages[] = {"0", "1", "2", "0.4798", "1.24506", "0.1234567", "1e-2", ".", "2.0"};
  std::mt19937 random(11);
  for (const std::size_t samples : {1u, 9u, 40u}) {
    std::vector<std::string> columns;
    std::vector<std::string> tokens;
    for (std::size_t s = 0; s < samples; ++s) {
      const char* call = calls[random() % 6];
      tokens.push_back(dosages[random() % 9]);
      columns.push_back(std::string(call) + ":" + tokens.back());
    }
    std::vector<std::uint64_t> every(samples);
    for (std::size_t s = 0; s < samples; ++s) every[s] = s;
    DsDecodeBuffers buffers;
    ASSERT_TRUE(decode_ds_record(kPath, record_of(line_with("GT:DS", columns)), every, buffers).ok());
    std::vector<std::uint64_t> missing;
    for (std::size_t s = 0; s < samples; ++s) {
      const Result<vcf::DsToken> token = parse_ds_token(kPath, "rs1", tokens[s]);
      ASSERT_TRUE(token.ok());
      EXPECT_EQ(buffers.values[s], token->value) << columns[s];
      if (token->missing) missing.push_back(s);
    }
    EXPECT_EQ(buffers.missing, missing);
    // A column short, and a column without its DS piece.
    if (samples == 1) continue;  // no column at all is another case
    // Dropping the last column puts the last selected sample beyond the record.
    columns.pop_back();
    Status status = decode_ds_record(kPath, record_of(line_with("GT:DS", columns)), every, buffers);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().display().find("selected sample index is outside the record"),
              std::string::npos);
    // Restoring that column without a DS piece gives the missing-DS error instead.
    columns.push_back("1/1");
    status = decode_ds_record(kPath, record_of(line_with("GT:DS", columns)), every, buffers);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().display().find("sample is missing DS value"), std::string::npos);
  }
}

// Random GT:DS columns, mostly plain ("0/1:1", "./.:0.4798") with every other shape mixed
// in at `odd_rate` percent: calls of other lengths or with ":", tokens the plain-column
// walk leaves to the general walk (more fraction digits, exponents, above 2, empty).
// With `readable_odd`, the other shapes are only calls of other lengths ("1:0.5").
std::vector<std::string> random_gt_ds_columns(std::mt19937_64& random, std::size_t samples,
                                              unsigned odd_rate, bool readable_odd = false) {
  // Plain calls are three bytes long. The first three odd calls differ only in length; the last
  // three hold a ":" or are empty.
  const char* plain_calls[] = {"0/1", "1|1", "./.", "0/0"};
  const char* odd_calls[] = {"0", "0/1/1", "1/10", "0:1", ":/1", ""};
  const char* odd_tokens[] = {"0.1234567", "2.000001", "3", "1e-2", "", ".5", "1.2.3",
                              "0.5:x", ".:x", "-0", "9.9", "2.0000000", "nan"};
  std::vector<std::string> columns;
  for (std::size_t s = 0; s < samples; ++s) {
    // Each column is odd with a chance of odd_rate percent. An odd column changes its call, or,
    // without readable_odd, its dosage token half the time.
    const bool odd = random() % 100 < odd_rate;
    const bool odd_call = odd && (readable_odd || random() % 2 == 0);
    std::string column =
        odd_call ? odd_calls[random() % (readable_odd ? 3 : 6)] : plain_calls[random() % 4];
    // A quarter of the unreadable odd calls get no DS piece at all.
    if (odd_call && !readable_odd && random() % 4 == 0) {
      columns.push_back(column);  // no DS piece at all
      continue;
    }
    column += ':';
    if (odd && !odd_call) {
      column += odd_tokens[random() % 13];
    } else if (random() % 10 == 0) {
      column += '.';
    } else if (random() % 3 != 0) {
      column += std::to_string(random() % 3);
    } else {
      // 0 to 6 fraction digits, "1." included.
      column += std::to_string(random() % 2) + ".";
      for (std::uint64_t d = random() % 7; d > 0; --d) column += static_cast<char>('0' + random() % 10);
    }
    columns.push_back(column);
  }
  return columns;
}

TEST(DsRecord, PlainColumnWalksAgree) {
  // The batch walk (where the machine has it) and the column-at-a-time walk must stop at
  // the same column with the same values and missing list, on texts of every length
  // around the tail they leave.
  const ds_detail::PlainColumnsDecoder vector = ds_detail::vector_plain_columns_decoder();
  // The vector walk is null where the machine lacks it.
  if (vector == nullptr) GTEST_SKIP() << "no vector walk on this machine";
  std::mt19937_64 random(23);
  for (int round = 0; round < 3000; ++round) {
    // The first 1000 rounds cycle through 1 to 60 samples, to cover every short length. Later
    // rounds go up to 700 samples.
    const std::size_t samples = round < 1000 ? 1 + round % 60 : 1 + random() % 700;
    // The odd rate alternates between 0 and 2 percent.
    const std::vector<std::string> columns = random_gt_ds_columns(random, samples, round % 2 ? 0 : 2);
    std::string text = "GT:DS";
    for (const std::string& column : columns) text += "\t" + column;
    // Sample columns begin at offset 6, just past "GT:DS" and its tab.
    const std::size_t start = 6;
    // Walks may start at a later column. Every third round starts from column 0; the others start
    // from one of the first four columns, capped at the sample count.
    const std::size_t first = round % 3 == 0 ? 0 : std::min<std::size_t>(samples, random() % 4);
    std::size_t offset = start;
    // The offset moves past each skipped column and its tab.
    for (std::size_t s = 0; s < first; ++s) offset += columns[s].size() + 1;
    // Outputs start at -1, so a value written by one walk and not the other shows up.
    std::vector<float> out_scalar(samples, -1.0f), out_vector(samples, -1.0f);
    std::vector<std::uint64_t> missing_scalar(samples + kPlainColumnsMissingSlack);
    std::vector<std::uint64_t> missing_vector(samples + kPlainColumnsMissingSlack);
    const PlainColumnsScan a = ds_detail::decode_plain_gt_ds_columns_scalar(
        text, first, offset, samples, out_scalar.data(), missing_scalar.data());
    const PlainColumnsScan b = vector(text, first, offset, samples, out_vector.data(), missing_vector.data());
    ASSERT_EQ(a.column, b.column) << text;
    ASSERT_EQ(a.offset, b.offset) << text;
    ASSERT_EQ(a.at_tail, b.at_tail) << text;
    ASSERT_EQ(a.missing, b.missing) << text;
    for (std::size_t s = 0; s < samples; ++s) {
      ASSERT_EQ(out_scalar[s], out_vector[s]) << columns[s];
      // Columns the walk took, from first up to where it stopped, must hold the single-token value
      // of the text after the three-byte call and its colon.
      if (s >= first && s < b.column) {
        ASSERT_EQ(out_vector[s], parse_ds_token(kPath, "r", columns[s].substr(4))->value) << columns[s];
      }
    }
    for (std::size_t m = 0; m < a.missing; ++m) ASSERT_EQ(missing_scalar[m], missing_vector[m]);
    if (b.at_tail) {
      // Stopped within a tab search (64 bytes) and a column of the tail.
      ASSERT_GT(b.offset + kPlainColumnsTail + 64 + 16, text.size());
    } else if (b.column < samples) {
      // Otherwise the walk stopped at a column it would not take, and offset must point at that
      // column's first byte.
      ASSERT_EQ(text.substr(b.offset, columns[b.column].size()), columns[b.column]);
    }
  }
}

TEST(DsRecord, EverySampleReadsLikeAShiftedSelection) {
  // A selection of every sample takes the plain-column walk; the same columns read one
  // column later (behind an extra first column) take the general walk. Both must give the
  // same values, missing list and error, wherever the odd columns fall and however many
  // there are (the plain walk hands a record with many to the general walk).
  std::mt19937_64 random(29);
  int read = 0;
  for (int round = 0; round < 400; ++round) {
    // Up to 1500 samples, so that long records and many odd columns both occur.
    const std::size_t samples = 1 + random() % 1500;
    // Odd columns that read (haploid calls, as on chromosome X) from rare to half the
    // record, and columns of every shape at up to 2%.
    const unsigned readable_rates[] = {1, 5, 20, 50};
    // Even rounds use readable odd columns at 1, 5, 20 or 50 percent in turn. Odd rounds use every
    // shape at 0 to 2 percent.
    const std::vector<std::string> columns =
        round % 2 == 0 ? random_gt_ds_columns(random, samples, readable_rates[round / 2 % 4], true)
                       : random_gt_ds_columns(random, samples, static_cast<unsigned>(random() % 3));
    // The extra leading column makes the selection start at column 1, which is not every sample,
    // so the general walk runs.
    std::vector<std::string> shifted_columns = {"0/0:0"};
    shifted_columns.insert(shifted_columns.end(), columns.begin(), columns.end());
    std::vector<std::uint64_t> every(samples), shifted(samples);
    for (std::size_t s = 0; s < samples; ++s) {
      every[s] = s;
      shifted[s] = s + 1;
    }
    DsDecodeBuffers plain, general;
    const Status a = decode_ds_record(kPath, record_of(line_with("GT:DS", columns)), every, plain);
    const Status b =
        decode_ds_record(kPath, record_of(line_with("GT:DS", shifted_columns)), shifted, general);
    ASSERT_EQ(a.ok(), b.ok()) << round;
    if (!a.ok()) {
      ASSERT_EQ(a.error().display(), b.error().display());
      continue;
    }
    ASSERT_EQ(plain.values, general.values) << round;
    ASSERT_EQ(plain.missing, general.missing) << round;
    ++read;
  }
  // Even rounds, 200 of the 400, hold only readable columns.
  EXPECT_GE(read, 200);  // every record of readable columns, and some others
}

TEST(DsRecord, DroppedTrailingDsIsRefused) {
  // plink2's vcf-dosage=DS leaves DS out where it equals the call; such files are refused.
  const TextVcfRecord record = record_of(line_with("GT:DS", {"0/1:0.9", "0/1"}));
  DsDecodeBuffers buffers;
  const std::vector<std::uint64_t> all = {0, 1};
  Status status = decode_ds_record(kPath, record, all, buffers);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(),
            "invalid source x.vcf: vcf record rs1 has unsupported FORMAT/DS: sample is missing "
            "DS value");
}

struct AbsentDsCase {
  std::string format;
  std::vector<std::string> columns;
  std::vector<std::uint64_t> selected;  // empty: every column
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
};

class AbsentDs : public ::testing::TestWithParam<AbsentDsCase> {};

// Read for the hard-call fallback, a column without its DS piece is a missing value in
// both walks (every sample in order, and a selection), and whether DS is last or not.
TEST_P(AbsentDs, CountsAsMissing) {
  const AbsentDsCase& c = GetParam();
  const TextVcfRecord record = record_of(line_with(c.format, c.columns));
  std::vector<std::uint64_t> selected = c.selected;
  // An empty selection in a case means every column in order, which takes the every-sample walk.
  if (selected.empty()) {
    for (std::uint64_t k = 0; k < c.columns.size(); ++k) selected.push_back(k);
  }
  DsDecodeBuffers buffers;
  // The trailing true requests the hard-call fallback reading, where an absent DS piece is missing
  // rather than refused.
  ASSERT_TRUE(decode_ds_record(kPath, record, selected, buffers, true).ok());
  EXPECT_EQ(buffers.values, c.values);
  EXPECT_EQ(buffers.missing, c.missing);
}

std::vector<std::string> plink2_columns(std::size_t count) {
  // The shape plink2 writes: DS only where it differs from the call, both dropped when
  // neither is known.
  const char* shapes[] = {"0/1:0.9", "0/1", "./.:0.25", "./.", "1/1", "0/0:0.125"};
  std::vector<std::string> columns;
  // Cycles through the six shapes, so 300 columns hold fifty of each.
  for (std::size_t k = 0; k < count; ++k) columns.push_back(shapes[k % 6]);
  return columns;
}

std::vector<float> plink2_values(std::size_t count) {
  // Expected dosages per shape: the DS value where one is given, otherwise 0.
  const float values[] = {0.9f, 0, 0.25f, 0, 0, 0.125f};
  std::vector<float> out;
  for (std::size_t k = 0; k < count; ++k) out.push_back(values[k % 6]);
  return out;
}

std::vector<std::uint64_t> plink2_missing(std::size_t count) {
  std::vector<std::uint64_t> out;
  for (std::size_t k = 0; k < count; ++k) {
    // The missing ones are the shapes with no DS piece: 0/1, ./. and 1/1. ./.:0.25 keeps its
    // dosage even though its call is missing.
    if (k % 6 == 1 || k % 6 == 3 || k % 6 == 4) out.push_back(k);
  }
  return out;
}

// The cases cover a lone short column, a long record for the every-sample walk, and a selection
// that skips column 0. They also cover DS not last with a bare "." as missing, and a FORMAT with
// no DS key, where every selected sample is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbsentDs,
    ::testing::Values(
        AbsentDsCase{"GT:DS", {"0/1:0.9", "0/1"}, {}, {0.9f, 0}, {1}},
        AbsentDsCase{"GT:DS", plink2_columns(300), {}, plink2_values(300), plink2_missing(300)},
        AbsentDsCase{"GT:DS", {"0/1", "./.:0.5", "1/1", "0/0:1"}, {1, 2, 3}, {0.5f, 0, 1}, {1}},
        AbsentDsCase{"GT:DS:GP", {"0/1:0.5:x", "0/1", ".:.", "1/1:1.5"}, {}, {0.5f, 0, 0, 1.5f},
                     {1, 2}},
        AbsentDsCase{"GT", {"0/1", "1/1", "./."}, {0, 2}, {0, 0}, {0, 1}}),
    CaseIndexName());

TEST(DosageFallback, MissingDosagesTakeTheCallsThatArePresent) {
  // Positions 1, 2, 4 and 5 lack a dosage. Of these, calls are present at 1 and 4, giving 1 and 2;
  // positions 2 and 5 have no call either.
  std::vector<float> dosages{0.5f, 0, 0, 1.25f, 0, 0};
  std::vector<std::uint64_t> missing{1, 2, 4, 5};
  const std::vector<float> calls{0, 1, 0, 2, 2, 0};
  const std::vector<std::uint64_t> calls_missing{0, 2, 5};
  const std::size_t kept = fill_missing_dosages_from_calls(dosages, missing, calls, calls_missing);
  EXPECT_EQ(dosages, (std::vector<float>{0.5f, 1, 0, 1.25f, 2, 0}));
  // The missing list is compacted in place to its first two entries, 2 and 5, and the returned
  // count tells how many remain. Later entries are not checked.
  ASSERT_EQ(kept, 2u);
  EXPECT_EQ(std::vector<std::uint64_t>(missing.begin(), missing.begin() + 2),
            (std::vector<std::uint64_t>{2, 5}));
}

TEST(DsRecord, LabelsAndRefusals) {
  DsDecodeBuffers buffers;
  const std::vector<std::uint64_t> one = {0};
  Status no_ds = decode_ds_record(kPath, record_of(line_with("GT", {"0/1"})), one, buffers);
  ASSERT_FALSE(no_ds.ok());
  // Without the fallback flag, a FORMAT that lacks DS is an unsupported representation, and its
  // message has no source prefix.
  EXPECT_EQ(no_ds.error().kind(), ErrorKind::unsupported_representation);
  EXPECT_EQ(no_ds.error().display(), "vcf dosage reads require FORMAT/DS values");

  // An ID of "." is used as the label as it stands.
  Status dot_id = decode_ds_record(kPath, record_of(line_with("DS", {"3"}, ".")), one, buffers);
  ASSERT_FALSE(dot_id.ok());
  EXPECT_EQ(dot_id.error().display(),
            "invalid source x.vcf: vcf record . has invalid FORMAT/DS value 3; expected finite "
            "value in [0, 2]");

  // An ID that begins with ";" gives an empty label, hence the two spaces in the message.
  Status empty_first = decode_ds_record(kPath, record_of(line_with("DS", {"x"}, ";rs2")), one, buffers);
  ASSERT_FALSE(empty_first.ok());
  EXPECT_EQ(empty_first.error().display(),
            "invalid source x.vcf: vcf record  has invalid FORMAT/DS value x: invalid float literal");

  const std::vector<std::uint64_t> beyond = {0, 5};
  // Index 5 lies beyond the single column; sample 0 alone would have read.
  Status outside = decode_ds_record(kPath, record_of(line_with("DS", {"1"})), beyond, buffers);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().display(),
            "invalid source x.vcf: vcf record rs1 has unsupported FORMAT/DS: selected sample "
            "index is outside the record");
}

TEST(FormatScan, ReportsAColumnlessRecord) {
  const std::vector<std::uint64_t> one = {0};
  // FORMAT text with nothing after it yields no_sample_columns, and format_scan_reason turns that
  // status into its message.
  const FormatScanStatus status = scan_selected_format_tokens(
      "GT", 0, one, [](std::string_view, std::size_t) { return true; });
  EXPECT_EQ(status, FormatScanStatus::no_sample_columns);
  EXPECT_STREQ(format_scan_reason(status, ""), "record has FORMAT but no sample columns");
}

}  // namespace
}  // namespace tamsu
