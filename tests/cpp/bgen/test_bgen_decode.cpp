// Probability blocks: validation, exact values at every bit depth, the fast paths
// against the generic decoder, batch writes against column writes, haplotypes, and
// compressed payloads.
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <regex>

#include "io/formats/bgen/decode/fast.hpp"
#include "io/formats/bgen/decode/generic.hpp"
#include "bgen_test_support.hpp"
#include "../test_support.hpp"

namespace tamsu::bgen::testing {
namespace {

// Only the name appearing in error texts; no file with it is opened.
constexpr std::string_view kPath = "t.bgen";

// Parses and checks the decompressed block's header and packed length against `n` as the file's
// sample count.
Result<DecodedDosageVariant> validate(const Bytes& bytes, std::uint32_t n) {
  return DecodedDosageVariant::decode(kPath, bytes, n);
}

// Dosages and missing positions of a block for the selected samples.
struct Decoded {
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
};

// Puts the bytes straight into the decompressed buffer, skipping file reading and decompression.
// An empty selection means samples 0 to n-1.
Result<Decoded> decode_block(const Bytes& bytes, std::uint32_t n,
                             std::vector<std::uint64_t> selected = {}) {
  if (selected.empty()) {
    for (std::uint64_t i = 0; i < n; ++i) selected.push_back(i);
  }
  DosageDecodeBuffers buffers;
  buffers.payload.decompressed = bytes;
  TAMSU_TRY(decode_buffered_dosage_values(kPath, n, selected, buffers));
  return Decoded{buffers.values, buffers.missing};
}

// Apart from the given samples, the default block is unphased, 8-bit, diploid and biallelic, with
// missing samples stored.
TestBlock unphased8(std::vector<TestSample> samples) {
  TestBlock block;
  block.samples = std::move(samples);
  return block;
}

TEST(BgenDosageTable, GivesTheA1DosageOfEachPair) {
  const float* lut = unphased_8bit_a1_dosage_lut();
  // The table is indexed by x0 * 256 + x1: (255, 0) gives 0, (0, 255) gives 1 and (0, 0) gives 2,
  // matching p1 + 2 * (1 - p0 - p1).
  EXPECT_EQ(lut[255 * 256 + 0], 0.0f);
  EXPECT_EQ(lut[0 * 256 + 255], 1.0f);
  EXPECT_EQ(lut[0], 2.0f);
  EXPECT_EQ(unphased_8bit_a1_dosage_lut(), lut);  // built once
  auto decoded = decode_block(unphased8({{false, 255, 0}, {false, 0, 255}, {false, 0, 0}}).encode(), 3);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->values, (std::vector<float>{0.0f, 1.0f, 2.0f}));
  // 200 + 100 = 300 exceeds 255, so the two probabilities sum past one and the whole block fails.
  EXPECT_EQ(error_text(decode_block(unphased8({{false, 0, 0}, {false, 200, 100}}).encode(), 2)),
            "invalid-source error: invalid source t.bgen: bgen malformed probability values "
            "produce invalid a1 dosage");
}

TEST(BgenGenericDecoder, ReadsThreeBitValuesLeastSignificantBitFirst) {
  // Two samples, B = 3: (x0, x1) = (1, 5) and (0, 3), packed as 001 101 000 011.
  const Bytes block{2, 0, 0, 0, 2, 0, 2, 2, 2, 2, 0, 3, 0x29, 0x06};
  auto decoded = decode_block(block, 2);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_FLOAT_EQ(decoded->values[0], 1.0f);
  // Sample 1 has p0 = 1/7 and p1 = 5/7, giving 5/7 + 2 * 1/7 = 1. Sample 2 has p0 = 0 and p1 =
  // 3/7, giving 3/7 + 8/7 = 11/7.
  EXPECT_FLOAT_EQ(decoded->values[1], 11.0f / 7.0f);
}

TEST(BgenGenericDecoder, ThirtyTwoBitValuesScaleIn64Bits) {
  const std::uint32_t max = 0xFFFFFFFFu;
  TestBlock block = unphased8({{false, max, 0}, {false, 0, max}, {false, 0, 0},
                               {false, 0x80000000u, 0x40000000u}});
  block.bits = 32;
  auto decoded = decode_block(block.encode(), 4);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->values[0], 0.0f);
  EXPECT_EQ(decoded->values[1], 1.0f);
  EXPECT_EQ(decoded->values[2], 2.0f);
  // 0x80000000 / 0xFFFFFFFF is about 0.5 and 0x40000000 about 0.25, so unphased gives 0.25 + 2 *
  // 0.25 = 0.75.
  EXPECT_FLOAT_EQ(decoded->values[3], 0.75f);
  block.phased = true;
  decoded = decode_block(block.encode(), 4);
  ASSERT_TRUE(decoded.ok());
  // Phased dosage is 2 - p0 - p1, so the four samples give 1, 1, 2 and 2 - 0.75 = 1.25.
  EXPECT_EQ(decoded->values, (std::vector<float>{1.0f, 1.0f, 2.0f, 1.25f}));
}

TEST(BgenGenericDecoder, PhasedSixteenBitExtremes) {
  TestBlock block = unphased8({{false, 0, 0}, {false, 65535, 65535}});
  block.phased = true;
  block.bits = 16;
  auto decoded = decode_block(block.encode(), 2);
  ASSERT_TRUE(decoded.ok());
  // Phased: both haplotype values 0 give 2, and both at 65535 (probability 1) give 0.
  EXPECT_EQ(decoded->values, (std::vector<float>{2.0f, 0.0f}));
}

// The block's validation: an error text, or "ok" with the packing chosen.
struct BlockCase {
  // Builds the block. `cut`, when set, edits the encoded bytes, and `header_samples` is the sample
  // count the block is checked against.
  std::function<TestBlock()> make;
  std::function<void(Bytes&)> cut;
  std::uint32_t header_samples;
  std::string expected;
};

class BgenBlockValidation : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BgenBlockValidation, GivesItsOutcome) {
  // The factory runs on each access to the param; `encode` gives a fresh byte vector that `cut`
  // may change.
  Bytes bytes = GetParam().make().encode();
  if (GetParam().cut) GetParam().cut(bytes);
  const auto result = validate(bytes, GetParam().header_samples);
  std::string text = error_text(result);
  if (result.ok()) {
    // On success, the text also records which packing was chosen and how many samples are not
    // missing.
    text += std::string(result->missing_stored ? " stored" : " called-only") + " n=" +
            std::to_string(result->non_missing_count);
  }
  EXPECT_EQ(text, GetParam().expected);
}

// Samples 1 and 3 are missing. At B = 8 the stored form packs 8 bytes and the called-only form 4.
// So stored minus 2 (6 bytes) and called-only plus 1 (5 bytes) both leave trailing bytes, while
// called-only minus 1 (3 bytes) is truncated.
TestBlock four_with_two_missing(bool store_missing) {
  TestBlock b = unphased8({{false, 1, 2}, {true}, {false, 3, 4}, {true}});
  b.store_missing = store_missing;
  return b;
}

const std::string kBad = "invalid-source error: invalid source t.bgen: ";
const std::string kRefused = "unsupported-representation error: ";
const std::string kPloidy =
    kRefused + "unsupported bgen variable-ploidy probability block; only diploid records are "
               "supported";

// Three samples give a 13-byte header (4 + 2 + 1 + 1 + 3 + 1 + 1), so resizing to 12 cuts into it.
// Resizing to 13 keeps just the header, so the phased and depth checks are reached with no packed
// values.
INSTANTIATE_TEST_SUITE_P(
    Cases, BgenBlockValidation,
    ::testing::Values(
        BlockCase{[] { return unphased8({{}, {}, {}}); }, nullptr, 3, "ok called-only n=3"},
        BlockCase{[] { return unphased8({{}, {}, {}}); }, [](Bytes& b) { b.resize(12); }, 3,
                  kBad + "bgen uncompressed probability block is shorter than the layout 2 "
                         "header"},
        BlockCase{[] { return unphased8({{}, {}, {}}); }, nullptr, 2,
                  kBad + "bgen probability block sample count does not match header sample "
                         "count"},
        BlockCase{[] {
                    // A three-allele count on an otherwise valid block is rejected with the
                    // variant-allele message.
                    TestBlock b = unphased8({{}, {}, {}});
                    b.allele_count = 3;
                    return b;
                  },
                  nullptr, 3,
                  kBad + "bgen probability block allele count does not match variant allele "
                         "count"},
        BlockCase{[] {
                    // A minimum ploidy of 1 is refused with the same message as a maximum above 2.
                    TestBlock b = unphased8({{}, {}, {}});
                    b.min_ploidy = 1;
                    return b;
                  },
                  nullptr, 3, kPloidy},
        BlockCase{[] {
                    TestBlock b = unphased8({{}, {}, {}});
                    b.max_ploidy = 3;
                    return b;
                  },
                  nullptr, 3, kPloidy},
        // A bad ploidy is reported before a bad phased flag, which comes before B.
        BlockCase{[] {
                    // Sample 1 declares ploidy 3 while min and max stay 2.
                    TestBlock b = unphased8({{}, {false, 0, 0, 3}, {}});
                    b.phased_byte = 2;
                    return b;
                  },
                  nullptr, 3, kPloidy},
        BlockCase{[] {
                    // The phased byte is 2 and B is 0 in the same block; only the phased error is
                    // reported.
                    TestBlock b = unphased8({{}, {}, {}});
                    b.phased_byte = 2;
                    b.bits = 0;
                    return b;
                  },
                  [](Bytes& b) { b.resize(13); }, 3,
                  kRefused + "unsupported bgen phased probability value; expected 0 or 1"},
        BlockCase{[] {
                    TestBlock b = unphased8({{}, {}, {}});
                    b.bits = 0;
                    return b;
                  },
                  [](Bytes& b) { b.resize(13); }, 3,
                  kRefused + "unsupported bgen probability bit depth; expected 1..=32"},
        BlockCase{[] {
                    // At B = 33 the zero values still emit bytes, which the cut to 13 removes, so
                    // the depth check is reached.
                    TestBlock b = unphased8({{}, {}, {}});
                    b.bits = 33;
                    return b;
                  },
                  [](Bytes& b) { b.resize(13); }, 3,
                  kRefused + "unsupported bgen probability bit depth; expected 1..=32"},
        // Missing samples (0x82 and a missing sample of ploidy 0) are not diploid checks.
        BlockCase{[] { return unphased8({{}, {true, 0, 0, 2}, {true, 0, 0, 0}}); }, nullptr, 3,
                  "ok stored n=1"},
        BlockCase{[] { return four_with_two_missing(false); }, nullptr, 4, "ok called-only n=2"},
        BlockCase{[] { return four_with_two_missing(true); }, nullptr, 4, "ok stored n=2"},
        BlockCase{[] { return four_with_two_missing(true); }, [](Bytes& b) { b.resize(b.size() - 2); },
                  4, kBad + "bgen probability block has trailing packed probability bytes"},
        BlockCase{[] { return four_with_two_missing(false); }, [](Bytes& b) { b.pop_back(); }, 4,
                  kBad + "bgen probability block is truncated; packed probabilities are shorter "
                         "than declared non-missing samples"},
        BlockCase{[] { return four_with_two_missing(false); }, [](Bytes& b) { b.push_back(0); },
                  4, kBad + "bgen probability block has trailing packed probability bytes"},
        // 12 samples at 2 bits with one missing: both packings take 6 bytes; the
        // standard form (every sample stored) is the one meant.
        BlockCase{[] {
                    // The stored form needs 12 * 2 * 2 = 48 bits, which is 6 bytes. Called-only
                    // needs 11 * 4 = 44 bits, also rounded up to 6 bytes.
                    std::vector<TestSample> s(12, TestSample{false, 1, 1});
                    s[3].missing = true;
                    TestBlock b = unphased8(s);
                    b.bits = 2;
                    return b;
                  },
                  nullptr, 12, "ok stored n=11"}),
    tamsu::testing_support::CaseIndexName());

TEST(BgenGenericDecoder, AmbiguousLengthReadsTheStandardForm) {
  // plink2 writes every sample, missing ones included; the values of the samples after
  // the missing one must not shift.
  for (const unsigned bits : {1u, 2u, 3u}) {
    // m is the largest value at this depth. Even samples (m, 0) have p0 = 1 and dosage 0, and odd
    // samples (0, 0) have dosage 2. Reading the called-only packing would shift samples 4 onwards
    // by one pair and flip the alternation. Lengths tie at every depth here: 3, 6 and 9 bytes.
    const std::uint32_t m = (1u << bits) - 1;
    std::vector<TestSample> samples;
    for (std::uint32_t i = 0; i < 12; ++i) samples.push_back({false, i % 2 == 0 ? m : 0, 0});
    samples[3].missing = true;
    TestBlock block = unphased8(samples);
    block.bits = bits;
    auto decoded = decode_block(block.encode(), 12);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    EXPECT_EQ(decoded->missing, std::vector<std::uint64_t>{3});
    for (std::uint32_t i = 0; i < 12; ++i) {
      if (i == 3) continue;
      EXPECT_EQ(decoded->values[i], i % 2 == 0 ? 0.0f : 2.0f) << "bits " << bits << " sample " << i;
    }
  }
}

// Random valid blocks at every interesting depth and packing, against the
// probabilities computed in double precision.
TEST(BgenGenericDecoder, MatchesReferenceDosagesAtEveryDepth) {
  std::mt19937_64 rng(7);
  for (const unsigned bits : {1u, 2u, 3u, 5u, 7u, 8u, 12u, 16u, 23u, 24u, 31u, 32u}) {
    for (const bool phased : {false, true}) {
      for (const int missing_mode : {0, 1, 2}) {  // none, stored, called-only
        // Computed in 64 bits so that B = 32 does not overflow the shift.
        const std::uint64_t m = (std::uint64_t{1} << bits) - 1;
        std::vector<TestSample> samples(41);
        for (std::size_t i = 0; i < samples.size(); ++i) {
          TestSample& s = samples[i];
          // In modes 1 and 2, samples 2, 7, 12 and so on are missing.
          s.missing = missing_mode != 0 && i % 5 == 2;
          s.x0 = static_cast<std::uint32_t>(rng() % (m + 1));
          s.x1 = static_cast<std::uint32_t>(rng() % (m + 1));
          // Unphased pairs are clipped so that x0 + x1 never exceeds m; phased pairs are
          // independent.
          if (!phased && std::uint64_t{s.x0} + s.x1 > m) s.x1 = static_cast<std::uint32_t>(m - s.x0);
        }
        TestBlock block = unphased8(samples);
        block.bits = bits;
        block.phased = phased;
        block.store_missing = missing_mode != 2;
        for (const bool keep_list : {false, true}) {
          std::vector<std::uint64_t> selected;
          for (std::uint64_t i = 0; i < samples.size(); ++i) {
            // The keep list drops every sample with i % 3 == 1, so positions in `selected` stop
            // matching sample indexes.
            if (!keep_list || i % 3 != 1) selected.push_back(i);
          }
          auto decoded = decode_block(block.encode(), 41, selected);
          ASSERT_TRUE(decoded.ok()) << decoded.error().display();
          std::vector<std::uint64_t> expected_missing;
          for (std::size_t k = 0; k < selected.size(); ++k) {
            const TestSample& s = samples[selected[k]];
            if (s.missing) {
              // Missing entries are positions within the selection, not sample indexes.
              expected_missing.push_back(k);
              continue;
            }
            const double p0 = double(s.x0) / double(m);
            const double p1 = double(s.x1) / double(m);
            // Unphased: p1 + 2 * (1 - p0 - p1); phased: 2 - p0 - p1. The reference is clamped to
            // [0, 2] and allowed a difference of 2e-6 from the float result.
            const double expected = phased ? 2.0 - p0 - p1 : p1 + 2.0 * (1.0 - p0 - p1);
            EXPECT_NEAR(decoded->values[k], std::clamp(expected, 0.0, 2.0), 2e-6)
                << "bits " << bits << " phased " << phased << " sample " << selected[k];
          }
          EXPECT_EQ(decoded->missing, expected_missing);
        }
      }
    }
  }
}

// Complete unphased 8-bit and phased 16-bit blocks, read through `decode_block`, are compared
// exactly with `decode_generic_dosage_values` on the same validated view.
TEST(BgenFastPaths, EqualTheGenericDecoderBitForBit) {
  std::mt19937_64 rng(11);
  for (const bool phased : {false, true}) {
    std::vector<TestSample> samples(300);
    for (TestSample& s : samples) {
      s.x0 = static_cast<std::uint32_t>(rng() % (phased ? 65536 : 256));
      // Unphased pairs keep x0 + x1 at most 255; phased values range over 0..65535.
      s.x1 = static_cast<std::uint32_t>(rng() % (phased ? 65536 : 256 - s.x0));
    }
    TestBlock block = unphased8(samples);
    block.phased = phased;
    block.bits = phased ? 16 : 8;
    const Bytes bytes = block.encode();
    const DecodedDosageVariant view = validate(bytes, 300).value();
    // The selection includes the last sample, 299, and skips most others.
    std::vector<std::uint64_t> selected{0, 5, 17, 200, 299};
    std::vector<float> generic;
    std::vector<std::uint64_t> missing;
    ASSERT_TRUE(decode_generic_dosage_values(kPath, view, selected, generic, missing).ok());
    auto fast = decode_block(bytes, 300, selected);
    ASSERT_TRUE(fast.ok());
    EXPECT_EQ(std::vector<float>(fast->values), generic);
    // The counting form gives the same values and their sum.
    std::vector<float> counted;
    auto counts = phased ? decode_selected_called_phased_16bit_a1_dosages_with_counts(
                               kPath, view, selected, counted)
                         : decode_selected_called_unphased_8bit_a1_dosages_with_counts(
                               kPath, view, selected, counted);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counted, generic);
    double sum = 0;
    for (const float v : generic) sum += v;
    // The sum is compared exactly with the float values added in double, in selection order.
    EXPECT_EQ(counts->sum, sum);
    EXPECT_EQ(counts->called, selected.size());
    EXPECT_EQ(counts->missing, 0u);
    // A selected index past the stored samples.
    EXPECT_EQ(error_text(decode_block(bytes, 300, {1, 300})),
              kBad + "bgen packed probability bytes are truncated");
  }
}

TEST(BgenFastPaths, UnphasedEightBitWithMissingSamplesInBothPackings) {
  for (const bool stored : {true, false}) {
    auto decoded = decode_block(four_with_two_missing(stored).encode(), 4, {1, 2, 3});
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    // Selecting samples 1, 2, 3 puts the missing samples 1 and 3 at positions 0 and 2. Position 1
    // is sample 2 with the pair (3, 4).
    EXPECT_EQ(decoded->missing, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(decoded->values[1], unphased_8bit_a1_dosage_lut()[3 * 256 + 4]);
  }
}

TEST(BgenHaplotypes, DecodePhasedBlocksOnly) {
  TestBlock block = unphased8({{false, 0, 65535}, {true}, {false, 65535, 0}});
  block.phased = true;
  block.bits = 16;
  HaplotypeDecodeBuffers buffers;
  buffers.payload.decompressed = block.encode();
  const std::vector<std::uint64_t> selected{0, 1, 2};
  ASSERT_TRUE(decode_buffered_haplotype_values(kPath, 3, selected, buffers).ok());
  // Two values per selected sample, each 1 - x / 65535. Sample 0 gives (1, 0) and sample 2 gives
  // (0, 1). The missing sample 1 gives zeros at positions 2 and 3, and its per-sample dosage is 0
  // and listed as missing.
  EXPECT_EQ(buffers.values, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(buffers.missing, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(buffers.sample_dosages, (std::vector<float>{1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(buffers.sample_missing, (std::vector<std::uint64_t>{1}));
  // A complete 16-bit block takes the fast path; the same samples at 16 bits with a
  // missing sample take the bit reader: the values agree.
  std::mt19937_64 rng(3);
  TestBlock complete;
  complete.phased = true;
  complete.bits = 16;
  for (int i = 0; i < 50; ++i) {
    complete.samples.push_back(
        {false, static_cast<std::uint32_t>(rng() % 65536), static_cast<std::uint32_t>(rng() % 65536)});
  }
  TestBlock with_missing = complete;
  // The 51st sample is missing but not selected. The missing sample makes the block take the bit
  // reader, yet the output covers the same 50 samples.
  with_missing.samples.push_back({true});
  std::vector<std::uint64_t> all(50);
  for (std::uint64_t i = 0; i < 50; ++i) all[i] = i;
  buffers.payload.decompressed = complete.encode();
  ASSERT_TRUE(decode_buffered_haplotype_values(kPath, 50, all, buffers).ok());
  const std::vector<float> fast_values = buffers.values;
  const std::vector<float> fast_dosages = buffers.sample_dosages;
  buffers.payload.decompressed = with_missing.encode();
  ASSERT_TRUE(decode_buffered_haplotype_values(kPath, 51, all, buffers).ok());
  EXPECT_EQ(buffers.values, fast_values);
  EXPECT_EQ(buffers.sample_dosages, fast_dosages);
  EXPECT_TRUE(buffers.missing.empty());

  block.phased = false;
  block.bits = 8;
  block.samples = {{false, 1, 2}, {}, {}};
  buffers.payload.decompressed = block.encode();
  // Haplotype decoding refuses unphased blocks outright, even when the values are valid.
  EXPECT_EQ(error_text(decode_buffered_haplotype_values(kPath, 3, selected, buffers)),
            kRefused + "unsupported bgen unphased probability block in retained haplotype "
                       "dosage variant");
}

// ---- Batch writes against one column at a time ----

// Columns written one by one: the direct write where it applies, else decoded values
// through the missing-data policy.
Status write_columns_one_by_one(const std::vector<Bytes>& blocks, std::uint32_t n,
                                std::span<const std::uint64_t> selected, std::span<float> out,
                                std::uint64_t width, MissingDataPolicy policy) {
  // For each block, the direct write into the sample-major slot is tried first. When it reports
  // false, the block's values are decoded, the missing-data policy is applied, and column k is
  // written.
  DosageDecodeBuffers buffers;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    buffers.payload.decompressed = blocks[k];
    const SampleMajorSlot slot{out, selected.size(), width, k};
    TAMSU_ASSIGN_OR_RETURN(const bool written, try_decode_buffered_dosage_values_into_sample_major_slot(
                                                   kPath, n, selected, buffers, slot));
    if (written) continue;
    TAMSU_TRY(decode_buffered_dosage_values(kPath, n, selected, buffers));
    TAMSU_TRY(apply_dense_missing_policy_to_variant(buffers.values, buffers.missing, policy));
    TAMSU_TRY(write_sample_major_variant_slot(out, selected.size(), width, k, buffers.values));
  }
  return ok_status();
}

Status write_columns_in_batches(const std::vector<Bytes>& blocks, std::uint32_t n,
                                std::span<const std::uint64_t> selected, std::span<float> out,
                                std::uint64_t width, MissingDataPolicy policy) {
  // Blocks accumulate until the batch is full or the last block arrives. Each flush writes columns
  // starting at `first`, which then advances by the flushed count so the next batch continues
  // where this one stopped.
  BgenDosageBatch batch;
  DosageDecodeBuffers buffers;
  std::uint64_t first = 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    buffers.payload.decompressed = blocks[k];
    batch.push(buffers.payload.decompressed);
    if (batch.full() || k + 1 == blocks.size()) {
      const std::uint64_t count = batch.size();
      TAMSU_TRY(flush_dosage_batch_into_sample_major(batch, kPath, n, selected, buffers, out,
                                                     selected.size(), width, first, policy));
      first += count;
    }
  }
  return ok_status();
}

// A float buffer whose first element sits on a 64-byte line.
struct LineAlignedBuffer {
  std::vector<float> storage;
  std::span<float> cells;
  // 16 extra floats give 64 bytes of slack. If the data starts at an address ending in 40 (mod
  // 64), (64 - 40) % 64 = 24 bytes, so 6 floats are skipped. The -7 fill marks cells that no write
  // touches.
  explicit LineAlignedBuffer(std::size_t n) : storage(n + 16, -7.0f) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    const std::size_t skip = ((64 - address % 64) % 64) / sizeof(float);
    cells = std::span(storage.data() + skip, n);
  }
};

std::vector<Bytes> random_blocks(std::size_t count, std::uint32_t n, bool mixed, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> blocks;
  for (std::size_t v = 0; v < count; ++v) {
    // Mixed sets cycle through five kinds by variant index; unmixed sets use unphased 8-bit only.
    const int kind = mixed ? static_cast<int>(v % 5) : 0;  // 0 u8, 1 p16, 2 u8+missing, 3 B=4, 4 p8
    TestBlock block;
    block.bits = kind == 1 ? 16 : kind == 3 ? 4 : 8;
    block.phased = kind == 1 || kind == 4;
    const std::uint32_t m = (1u << block.bits) - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      TestSample s;
      s.missing = kind == 2 && i % 7 == 3;
      s.x0 = static_cast<std::uint32_t>(rng() % (m + 1));
      // For unphased pairs, x1 is drawn below m + 1 - x0, so the sum stays within m.
      s.x1 = static_cast<std::uint32_t>(rng() % (block.phased ? m + 1 : m + 1 - s.x0));
      block.samples.push_back(s);
    }
    blocks.push_back(block.encode());
  }
  return blocks;
}

struct BatchCase {
  bool mixed;
  std::uint64_t width;
  bool keep_list;
};

class BgenDosageBatchWrite : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BgenDosageBatchWrite, EqualsColumnWrites) {
  const std::uint32_t n = 53;
  const std::vector<Bytes> blocks = random_blocks(37, n, GetParam().mixed, 3);
  std::vector<std::uint64_t> selected;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!GetParam().keep_list || i % 4 != 0) selected.push_back(i);
  }
  const std::uint64_t width = GetParam().width;
  LineAlignedBuffer columns(selected.size() * width);
  LineAlignedBuffer batched(selected.size() * width);
  ASSERT_TRUE(write_columns_one_by_one(blocks, n, selected, columns.cells, width,
                                       MissingDataPolicy::nan).ok());
  const Status status = write_columns_in_batches(blocks, n, selected, batched.cells, width,
                                                 MissingDataPolicy::nan);
  ASSERT_TRUE(status.ok()) << status.error().display();
  // `memcmp` compares bit patterns, so NaN cells must match exactly and the untouched -7 cells
  // past the last written column must be equal too.
  ASSERT_EQ(std::memcmp(columns.cells.data(), batched.cells.data(), columns.cells.size_bytes()), 0);
}

// 48 floats are 192 bytes, three full 64-byte lines per row. 40 floats are 160 bytes, so rows
// after the first start off a line boundary. Width 37 equals the 37 blocks, leaving no spare
// columns.
INSTANTIATE_TEST_SUITE_P(Cases, BgenDosageBatchWrite,
                         ::testing::Values(BatchCase{false, 48, false},  // whole aligned lines
                                           BatchCase{false, 48, true},
                                           BatchCase{false, 40, false},  // rows off the lines
                                           BatchCase{true, 48, false},
                                           BatchCase{true, 37, true}),
                         tamsu::testing_support::CaseIndexName());

TEST(BgenDosageBatchWrite, ReportsTheFirstFailingBlockInOrder) {
  const std::uint32_t n = 4;
  TestBlock malformed = unphased8({{false, 200, 100}, {}, {}, {}});
  TestBlock with_missing = unphased8({{}, {true}, {}, {}});
  TestBlock fine = unphased8({{}, {}, {}, {}});
  const std::vector<std::uint64_t> selected{0, 1, 2, 3};
  std::vector<float> out(4 * 3);
  // Each run writes three blocks under the raise policy and returns the outcome text. The reported
  // failure is that of the earliest failing block, whatever its kind.
  const auto run = [&](std::vector<TestBlock> blocks) {
    std::vector<Bytes> bytes;
    for (const TestBlock& b : blocks) bytes.push_back(b.encode());
    return error_text(write_columns_in_batches(bytes, n, selected, out, 3, MissingDataPolicy::raise));
  };
  // The pair (200, 100) sums to 300, past 255.
  const std::string kMalformed = kBad + "bgen malformed probability values produce invalid a1 dosage";
  const std::string kMissing =
      "missing-data error: missing genotype calls are present in retained data";
  EXPECT_EQ(run({fine, malformed, with_missing}), kMalformed);
  EXPECT_EQ(run({with_missing, malformed, fine}), kMissing);
  TestBlock bad_bits = fine;
  bad_bits.bits = 0;
  EXPECT_EQ(run({malformed, fine, bad_bits}), kMalformed);
  // Here bad B comes second and the malformed block third, so the depth refusal wins.
  EXPECT_EQ(run({fine, bad_bits, malformed}),
            kRefused + "unsupported bgen probability bit depth; expected 1..=32");
  // A malformed pair of a sample outside the keep list is never decoded.
  const std::vector<std::uint64_t> others{1, 2, 3};
  std::vector<float> narrow(3 * 3);
  const std::vector<Bytes> bytes{fine.encode(), malformed.encode(), fine.encode()};
  // Samples 1..3 are valid in every block, so the write succeeds.
  EXPECT_TRUE(write_columns_in_batches(bytes, n, others, narrow, 3, MissingDataPolicy::raise).ok());
}

// ---- Compressed payloads ----

struct PayloadCase {
  std::uint32_t compression;
  std::function<void(TestVariant&)> edit;
  std::string expected;
};

class BgenPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(BgenPayload, GivesItsOutcome) {
  TempDir dir;
  TestFile f;
  f.compression = GetParam().compression;
  TestVariant v;
  v.block = unphased8({{false, 255, 0}, {false, 0, 255}, {false, 10, 20}});
  if (GetParam().edit) GetParam().edit(v);
  f.variants = {v};
  const std::string path = dir.file("p.bgen");
  write_bytes(path, encode_file(f).bytes);
  auto decoded = decode_whole_file(path, std::nullopt);
  std::string text = error_text(decoded);
  text = std::regex_replace(text, std::regex(path), "{bgen}");
  // Sample 1 has the pair (0, 255), whose dosage is 1, printed with six decimals.
  if (decoded.ok()) text += " " + std::to_string(decoded->dosages[0][1]);
  EXPECT_EQ(text, GetParam().expected);
}

Bytes corrupt(std::uint32_t compression, const TestVariant& v) {
  Bytes payload = encode_payload(compression, v);
  // Starting at byte 8 skips C and D of a compressed payload, so only the compressed stream is
  // scrambled.
  for (std::size_t i = 8; i < payload.size(); ++i) payload[i] ^= 0x5A;
  return payload;
}

const std::string kLength =
    "invalid-source error: invalid source {bgen}: bgen decompressed probability block length "
    "does not match length prefix";

// The uncompressed block is 13 header bytes plus 3 * 2 packed bytes, 19 in total, so D values of
// 18 and 20 are each off by one. C = 3 in the first raw payload cannot even hold D. {0, 0, 0x10,
// 0, 23, 0, 0, 0} declares C = 0x100000 with nothing following, and the uncompressed case declares
// 0xFFFFFFFF bytes but supplies one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BgenPayload,
    ::testing::Values(
        PayloadCase{0, nullptr, "ok 1.000000"}, PayloadCase{1, nullptr, "ok 1.000000"},
        PayloadCase{2, nullptr, "ok 1.000000"},
        PayloadCase{1, [](TestVariant& v) { v.declared_length = 20; }, kLength},
        PayloadCase{1, [](TestVariant& v) { v.declared_length = 18; }, kLength},
        PayloadCase{2, [](TestVariant& v) { v.declared_length = 20; }, kLength},
        PayloadCase{2, [](TestVariant& v) { v.declared_length = 18; }, kLength},
        PayloadCase{2, [](TestVariant& v) { v.declared_length = 0xFFFFFFFFu; }, kLength},
        PayloadCase{1, [](TestVariant& v) { v.raw_payload = Bytes{3, 0, 0, 0, 1, 2, 3}; },
                    "invalid-source error: invalid source {bgen}: bgen compressed probability "
                    "block length is smaller than decompressed length prefix"},
        PayloadCase{1, [](TestVariant& v) { v.raw_payload = corrupt(1, v); },
                    "read error: failed to read source {bgen}: zlib stream is corrupt (invalid "
                    "deflate data)"},
        PayloadCase{2, [](TestVariant& v) { v.raw_payload = corrupt(2, v); },
                    "read error: failed to read source {bgen}: zstd: Unknown frame descriptor"},
        PayloadCase{1, [](TestVariant& v) { v.raw_payload = Bytes{0, 0, 0x10, 0, 23, 0, 0, 0}; },
                    "read error: failed to read source {bgen}: failed to fill whole buffer"},
        PayloadCase{0, [](TestVariant& v) { v.raw_payload = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}; },
                    "read error: failed to read source {bgen}: failed to fill whole buffer"}),
    tamsu::testing_support::CaseIndexName());

}  // namespace
}  // namespace tamsu::bgen::testing

namespace tamsu::bgen::testing {
namespace {

// Fields and blocks larger than the reader's views: a 300 KB allele, a compressed
// block larger than half the 1 MiB buffer, and records straddling buffer refills.
TEST(BgenLargeFields, CrossTheReaderBuffer) {
  TempDir dir;
  std::mt19937_64 rng(5);
  TestFile f;
  // With 300000 samples the sample block alone is several hundred kilobytes, and each 8-bit block
  // has 2 bytes per sample before compression.
  const std::uint32_t n = 300000;
  f.samples.clear();
  for (std::uint32_t i = 0; i < n; ++i) f.samples.push_back("i" + std::to_string(i));
  for (int v = 0; v < 3; ++v) {
    TestVariant variant;
    // Only variant 1 carries the 300000-character second allele.
    variant.alleles = {"A", v == 1 ? std::string(300000, 'T') : "G"};
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(rng() % 256);
      variant.block.samples.push_back({false, x0, static_cast<std::uint32_t>(rng() % (256 - x0))});
    }
    f.variants.push_back(variant);
  }
  const std::string path = dir.file("big.bgen");
  const EncodedFile encoded = encode_file(f);
  // Checks that the first variant's encoded record really exceeds half the reader buffer by a
  // margin before relying on it.
  ASSERT_GT(encoded.ranges[0].second, BgenFileReader::kBufferSize / 2 + 1000);
  write_bytes(path, encoded.bytes);
  auto decoded = decode_whole_file(path, std::nullopt);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  const float* lut = unphased_8bit_a1_dosage_lut();
  for (int v = 0; v < 3; ++v) {
    // Every 997th sample is checked against the lookup table entry of its pair.
    for (std::uint32_t i = 0; i < n; i += 997) {
      const TestSample& s = f.variants[v].block.samples[i];
      ASSERT_EQ(decoded->dosages[v][i], lut[s.x0 * 256 + s.x1]) << v << " " << i;
    }
  }
  EXPECT_EQ(decoded->variants[1].a1.size(), 300000u);
  // Metadata is read by a separate pass, which must also handle the long allele and the last of
  // the 300000 sample ids.
  auto metadata = read_bgen_metadata(path, std::nullopt);
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(metadata->variants.a1.value(1), std::string(300000, 'T'));
  EXPECT_EQ(metadata->samples.iid.value(n - 1), "i299999");
}

}  // namespace
}  // namespace tamsu::bgen::testing
