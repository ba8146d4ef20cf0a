// BCF decoding against the text decoding of the same data: plink2 dummy genotypes
// exported as BCF, and bcftools' text rendering of that BCF read by the text VCF
// decoders, record by record (hard calls, dosages, phased haplotypes, metadata).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bcf_fixtures.hpp"
#include "io/formats/vcf/bcf/decode.hpp"
#include "io/formats/vcf/bcf/haplotype.hpp"
#include "io/formats/vcf/bcf/record.hpp"
#include "io/formats/vcf/bcf/session.hpp"
#include "io/formats/vcf/bcf/source.hpp"
#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/source.hpp"

namespace tamsu {
namespace {

using namespace tamsu::vcf;

using namespace bcf_testing;
using namespace vcf_testing;

// Fixture for the whole suite: one BCF and the VCF text that bcftools renders from it, written
// once into a shared scratch directory so every test compares the two decoders on the same
// records.
class BcfAgainstText : public ::testing::Test {
 protected:
  // Runs once before the first test, and any failing command aborts set-up. The steps must run in
  // order: generate 40 samples by 600 variants with a fixed seed, rewrite the .pvar positions,
  // export that fileset as BCF, then render the BCF as text.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    const std::string base = dir_->file("d");
    ASSERT_TRUE(run("plink2 --dummy 40 600 0.03 acgt dosage-freq=0.3 phase-freq=1 --seed 9 --out " +
                    quote(base) + " --silent"));
    // --dummy starts at POS 0, which BCF reads as a missing position.
    ASSERT_TRUE(run("awk 'BEGIN{OFS=\"\\t\"} /^#/ {print; next} {$2 = $2 * 3 + 1; print}' " +
                    quote(base + ".pvar") + " > " + quote(base + ".shifted") + " && mv " +
                    quote(base + ".shifted") + " " + quote(base + ".pvar")));
    // The export reads the .pvar after the awk rewrite, so every BCF position comes from pos * 3 +
    // 1: 0 becomes 1 and 1 becomes 4, which keeps positions distinct, increasing and non-zero.
    ASSERT_TRUE(run("plink2 --pfile " + quote(base) + " --export bcf vcf-dosage=DS-force --out " +
                    quote(base) + " --silent"));
    // The text VCF is produced from the BCF, not from the plink2 files, so both inputs carry the
    // same stored values.
    ASSERT_TRUE(run("bcftools view --no-version -Ov -o " + quote(base + ".vcf") + " " +
                    quote(base + ".bcf")));
  }
  // Drops the shared directory after the last test in the suite.
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string bcf() { return dir_->file("d.bcf"); }
  static std::string vcf() { return dir_->file("d.vcf"); }

  // Static so that the files outlive each single test; it is set only in SetUpTestSuite.
  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> BcfAgainstText::dir_;

// Copies the values and writes -1 at every listed missing index, so two decoders that leave
// different filler in missing slots compare equal when they agree on which slots are missing. Each
// index must be below values.size(). Example: values {1, 0, 2} with missing {1} gives {1, -1, 2}.
std::vector<float> with_missing(std::span<const float> values, std::span<const std::uint64_t> missing) {
  std::vector<float> out(values.begin(), values.end());
  for (const std::uint64_t i : missing) out[i] = -1.0f;
  return out;
}

TEST_F(BcfAgainstText, EveryRecordDecodesAlike) {
  const std::vector<std::string> keep = {"per1", "per7", "per38"};
  // The first pass reads all samples and the second keeps three of the 40, so both the full path
  // and the subset path are compared.
  for (const bool with_keep : {false, true}) {
    const auto keep_list = with_keep ? std::optional<std::vector<std::string>>(keep) : std::nullopt;
    Result<BcfInput> binary = open_bcf_input(bcf(), keep_list);
    Result<TextVcfInput> text = open_text_vcf_input(vcf(), keep_list, std::nullopt);
    ASSERT_TRUE(binary.ok() && text.ok());
    // Record comparisons only make sense once both inputs resolve the keep list to the same sample
    // indices.
    ASSERT_EQ(binary->selection.indices, text->selection.indices);
    // Built from the binary selection; its flag is true only in the pass without a keep list.
    const BcfSampleSelection samples{binary->selection.indices, !with_keep};
    const std::size_t n = samples.size();
    // These buffers are reused for every record, so each decode must overwrite what the last
    // record left.
    BcfDenseDecodeBuffers buffers;
    std::vector<float> values(n);
    std::vector<float> haplotypes(2 * n);
    BcfMissingPositions haplotype_missing;
    GtDecodeBuffers text_gt;
    DsDecodeBuffers text_ds;
    HaplotypeDenseDecodeBuffers text_haplotypes;
    TextVcfRecord record;
    std::string joined;
    BcfReader& reader = binary->reader;
    std::size_t rows = 0;
    std::size_t fractional = 0;
    while (read_text_vcf_record(vcf(), text->reader, record).value()) {
      ASSERT_TRUE(reader.read_next().value());
      Result<BcfVariantView> view = bcf_variant_view_from_record(bcf(), reader.header(), reader.record(), joined);
      ASSERT_TRUE(view.ok()) << view.error().display();
      const TextVariantView text_view = text_variant_view_from_text_record(vcf(), record).value();
      EXPECT_EQ(view->chrom(), text_view.chrom());
      EXPECT_EQ(view->pos(), text_view.pos());
      EXPECT_EQ(view->id(), text_view.id());
      EXPECT_EQ(view->a0(), text_view.a0());
      EXPECT_EQ(view->a1(), text_view.a1());

      ASSERT_TRUE(decode_bcf_gt_record(bcf(), reader.keys(), reader.record(), samples,
                                       GtDecodeMode::stats, values, buffers).ok());
      ASSERT_TRUE(decode_gt_record(vcf(), record, text->selection.indices, GtDecodeMode::stats,
                                   text_gt).ok());
      // Hard calls must match exactly, missing slots included, and so must the minor allele
      // frequency from the stats mode.
      EXPECT_EQ(with_missing(values, buffers.missing.positions()),
                with_missing(text_gt.values, text_gt.missing)) << "row " << rows;
      EXPECT_EQ(buffers.stats->maf, text_gt.stats->maf);

      // The dosage decode reuses values and the missing positions left by the GT decode, so the DS
      // comparison reads them only after this call.
      ASSERT_TRUE(decode_bcf_ds_record(bcf(), reader.keys(), reader.record(), samples, values,
                                       buffers.missing).ok());
      ASSERT_TRUE(decode_ds_record(vcf(), record, text->selection.indices, text_ds).ok());
      // bcftools prints six significant digits of the stored float.
      const auto ds = with_missing(values, buffers.missing.positions());
      const auto text_values = with_missing(text_ds.values, text_ds.missing);
      for (std::size_t k = 0; k < n; ++k) {
        // The 1e-5 tolerance covers the rounding of the text rendering; missing slots are -1 on
        // both sides and compare exactly.
        EXPECT_NEAR(ds[k], text_values[k], 1e-5) << "row " << rows << " sample " << k;
        fractional += ds[k] != static_cast<float>(static_cast<int>(ds[k]));
      }

      // Two haplotype slots per sample, so haplotypes holds 2 * n values.
      ASSERT_TRUE(decode_bcf_phased_record(bcf(), reader.keys(), reader.record(), samples,
                                           haplotypes, haplotype_missing).ok());
      ASSERT_TRUE(decode_phased_gt_dense_record(vcf(), record, text->selection.indices,
                                                GtDecodeMode::values, text_haplotypes).ok());
      EXPECT_EQ(with_missing(haplotypes, haplotype_missing.positions()),
                with_missing(text_haplotypes.values, text_haplotypes.missing)) << "row " << rows;
      ++rows;
    }
    EXPECT_FALSE(reader.read_next().value());
    // 600 is the variant count passed to --dummy.
    EXPECT_EQ(rows, 600u);
    EXPECT_GT(fractional, 0u);
  }
}

TEST_F(BcfAgainstText, MetadataReadsAgree) {
  // Whole-source metadata from each format must agree column by column, and the data must be
  // phased, because --dummy ran with phase-freq=1.
  Result<SourceMetadata> binary = read_bcf_metadata(bcf());
  Result<SourceMetadata> text = read_text_vcf_metadata(vcf());
  ASSERT_TRUE(binary.ok() && text.ok());
  EXPECT_EQ(binary->samples.iid.bytes, text->samples.iid.bytes);
  EXPECT_EQ(binary->variants.pos, text->variants.pos);
  EXPECT_EQ(binary->variants.chrom.bytes, text->variants.chrom.bytes);
  EXPECT_EQ(binary->variants.id.bytes, text->variants.id.bytes);
  EXPECT_EQ(binary->variants.a0.bytes, text->variants.a0.bytes);
  EXPECT_EQ(binary->variants.a1.bytes, text->variants.a1.bytes);
  EXPECT_TRUE(binary->phased);
  EXPECT_EQ(binary->phased, text->phased);
}

}  // namespace
}  // namespace tamsu
