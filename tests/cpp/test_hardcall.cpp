/*
 * Tests the two-bit hard-call store and the 64-variant batch flush into a sample-major float
 * matrix. load_payload fills a PackedHardcalls from on-disk bytes into 64-bit words of 32 samples
 * each. code_at, set_code, invert_0_2, clear_to and expand_selected then read or rewrite those
 * words. HardcallBatch takes copies of such stores through push until full.
 * flush_hardcall_batch_into_sample_major expands each entry, applies the missing-data policy and
 * writes it as one column at the running slot. A randomized test checks that the flush matches
 * doing the same entry by entry with the dense matrix functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "io/hardcall/batch.hpp"
#include "io/hardcall/packed.hpp"

namespace tamsu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs codes the on-disk way: four samples per byte, first sample in the low bits.
Bytes pack_codes(const std::vector<int>& codes) {
  // One byte per four codes, rounded up, so 5 codes take 2 bytes. Code i is ORed into byte i/4 at
  // bit 2*(i%4), so {3,2,1,0} packs to 3 | 2<<2 | 1<<4 = 0x1B.
  Bytes bytes((codes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < codes.size(); ++i) bytes[i / 4] |= codes[i] << (2 * (i % 4));
  return bytes;
}

// The seed fixes the sequence, so a failing case repeats with the same codes on every run. Codes
// run 0 to 3, so missing calls appear.
std::vector<int> random_codes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> codes(n);
  for (int& code : codes) code = static_cast<int>(rng() % 4);
  return codes;
}

// 0x1B holds codes 3,2,1,0 from the low bits up. Expanding gives each code as its float, except
// code 3, which reads as 0 and is listed as missing.
TEST(PackedHardcalls, ByteCodesMapToSamplesLowBitsFirst) {
  PackedHardcalls calls;
  calls.load_payload(Bytes{0x1B}, 4);
  EXPECT_EQ(calls.code_at(0), 3u);
  EXPECT_EQ(calls.code_at(1), 2u);
  EXPECT_EQ(calls.code_at(2), 1u);
  EXPECT_EQ(calls.code_at(3), 0u);
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  calls.expand_selected(std::vector<std::uint64_t>{0, 1, 2, 3}, values, missing);
  EXPECT_EQ(values, (std::vector<float>{0, 2, 1, 0}));
  EXPECT_EQ(missing, (std::vector<std::uint64_t>{0}));
}

// The parameter is the sample count, chosen to sit on and beside the 32-sample boundary of a
// 64-bit word.
class PackedAtWordEdge : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PackedAtWordEdge, LoadsExpandsInvertsAndClears) {
  const std::size_t n = GetParam();
  const std::vector<int> codes = random_codes(n, static_cast<unsigned>(n));
  Bytes payload = pack_codes(codes);
  // Junk above the last sample of a partial byte must not leak into the words.
  if (n % 4 != 0) payload.back() |= static_cast<std::uint8_t>(0xFF << (2 * (n % 4)));

  PackedHardcalls calls;
  calls.words.assign(5, ~0ull);  // stale words from a previous variant are replaced
  calls.load_payload(payload, n);
  // Two bits a sample give 32 samples a word, so 33 samples need 2 words and 100 need 4.
  ASSERT_EQ(calls.words.size(), (n + 31) / 32);
  // Bits past the last sample must be zero after loading, even with the junk set above.
  EXPECT_EQ(calls.words.back() & ~last_word_mask(n), 0u);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls.code_at(i), static_cast<unsigned>(codes[i]));

  std::vector<std::uint64_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  // Selecting every sample in order makes selection positions equal sample indices, so the
  // expected missing list is just the indices holding code 3.
  calls.expand_selected(all, values, missing);
  ASSERT_EQ(values.size(), n);
  std::vector<std::uint64_t> expected_missing;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(values[i], codes[i] == 3 ? 0.0f : static_cast<float>(codes[i]));
    if (codes[i] == 3) expected_missing.push_back(i);
  }
  EXPECT_EQ(missing, expected_missing);

  const std::vector<std::uint64_t> before = calls.words;
  // invert_0_2 swaps codes 0 and 2 and leaves 1 and 3 alone. A second call must restore the words
  // bit for bit, padding included.
  calls.invert_0_2();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned want = codes[i] == 0 ? 2 : codes[i] == 2 ? 0 : codes[i];
    ASSERT_EQ(calls.code_at(i), want) << i;
  }
  EXPECT_EQ(calls.words.back() & ~last_word_mask(n), 0u);
  calls.invert_0_2();
  EXPECT_EQ(calls.words, before);

  // Setting every sample to 3 fills exactly the valid bits of the last word, so that word must
  // equal last_word_mask(n).
  calls.clear_to(3);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls.code_at(i), 3u);
  EXPECT_EQ(calls.words.back(), last_word_mask(n));
}

INSTANTIATE_TEST_SUITE_P(Counts, PackedAtWordEdge, ::testing::Values(1, 31, 32, 33, 64, 65, 100),
                         [](const auto& info) { return std::to_string(info.param) + "_samples"; });

// Nine 0xFF bytes carry 36 codes of 3, but only 33 samples exist. Word 0 takes 32 of them and word
// 1 only sample 32, giving 0x3.
TEST(PackedHardcalls, ThirtyThreeSamplesKeepOnlyTwoBitsInTheSecondWord) {
  PackedHardcalls calls;
  calls.load_payload(Bytes(9, 0xFF), 33);
  ASSERT_EQ(calls.words.size(), 2u);
  EXPECT_EQ(calls.words[0], ~0ull);
  EXPECT_EQ(calls.words[1], 0x3u);
}

// Two bytes cover samples 0 to 7, all code 3, giving 0xFFFF. The bytes for samples 8 to 39 are
// absent and load as code 0.
TEST(PackedHardcalls, ShortPayloadReadsAsZeros) {
  PackedHardcalls calls;
  calls.load_payload(Bytes{0xFF, 0xFF}, 40);
  EXPECT_EQ(calls.words[0], 0xFFFFull);
  EXPECT_EQ(calls.words[1], 0u);
}

// 40 samples fill word 0 and put 8 samples, 16 bits, in word 1, so clearing to 3 gives 0xFFFF
// there.
TEST(PackedHardcalls, ClearToMissingOnFortySamples) {
  PackedHardcalls calls;
  calls.load_payload(Bytes(10, 0), 40);
  calls.clear_to(3);
  EXPECT_EQ(calls.words[0], ~0ull);
  EXPECT_EQ(calls.words[1], 0xFFFFull);
}

// Sample 5 has code 2 and sample 2 has code 3, so selecting {5, 2} yields {2, 0}. It reports
// missing position 1, the place in the selection, not sample 2. Earlier contents of both outputs
// are replaced, and an empty selection empties them.
TEST(PackedHardcalls, ExpandReportsSelectionPositionsNotSampleIndices) {
  std::vector<int> codes(6, 1);
  codes[2] = 3;
  codes[5] = 2;
  PackedHardcalls calls;
  calls.load_payload(pack_codes(codes), 6);
  std::vector<float> values{9, 9, 9};
  std::vector<std::uint64_t> missing{7};
  calls.expand_selected(std::vector<std::uint64_t>{5, 2}, values, missing);
  EXPECT_EQ(values, (std::vector<float>{2, 0}));
  EXPECT_EQ(missing, (std::vector<std::uint64_t>{1}));
  calls.expand_selected({}, values, missing);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(missing.empty());
}

// set_code(32, 2) writes the low bits of word 1, giving 0x2. set_code(1, 3) writes bits 2 and 3 of
// word 0, giving 0xC. Index 64 lies past both words and throws InternalPanic from reading, writing
// and expanding alike.
TEST(PackedHardcalls, SetCodeTouchesOneSampleAndBadIndicesPanic) {
  PackedHardcalls calls;
  calls.load_payload(Bytes(9, 0), 33);
  calls.set_code(32, 2);
  calls.set_code(1, 3);
  EXPECT_EQ(calls.words[0], 0xCull);
  EXPECT_EQ(calls.words[1], 0x2ull);
  EXPECT_THROW(calls.code_at(64), InternalPanic);
  EXPECT_THROW(calls.set_code(64, 1), InternalPanic);
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  EXPECT_THROW(calls.expand_selected(std::vector<std::uint64_t>{64}, values, missing),
               InternalPanic);
}

// A batch of 64 variants over 3 samples; variant k has codes (k%3, 1, k%4).
HardcallBatch batch_of_64(PackedHardcalls& scratch) {
  // Reusing one scratch store for every push relies on push keeping its own copy, which the flush
  // test checks by clearing scratch afterwards.
  HardcallBatch batch = HardcallBatch::new_batch(3);
  for (int k = 0; k < 64; ++k) {
    scratch.load_payload(pack_codes({k % 3, 1, k % 4}), 3);
    batch.push(scratch);
  }
  return batch;
}

// With selected {0, 2}, row 0 holds sample 0 (k%3) and row 1 holds sample 2 (k%4). Entry k lands
// in column slot + k, so slot 128 becomes 192 after 64 entries. Code 3 in row 1 becomes NaN under
// the nan policy, and columns 127 and 192 stay -1.
TEST(HardcallBatch, FlushWritesConsecutiveColumnsAndAdvancesTheSlot) {
  PackedHardcalls scratch;
  HardcallBatch batch = batch_of_64(scratch);
  scratch.clear_to(0);  // entries are independent copies
  EXPECT_TRUE(batch.full());

  const std::vector<std::uint64_t> selected{0, 2};
  const std::uint64_t width = 200;
  std::vector<float> matrix(2 * width, -1.0f);
  std::uint64_t slot = 128;
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  ASSERT_TRUE(flush_hardcall_batch_into_sample_major(batch, selected, 2, slot, width, matrix,
                                                     MissingDataPolicy::nan, values, missing)
                  .ok());
  EXPECT_EQ(slot, 192u);
  EXPECT_TRUE(batch.entries.empty());
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(matrix[128 + k], static_cast<float>(k % 3));
    const float second = matrix[width + 128 + k];
    if (k % 4 == 3) {
      EXPECT_TRUE(std::isnan(second));
    } else {
      EXPECT_EQ(second, static_cast<float>(k % 4));
    }
  }
  EXPECT_EQ(matrix[127], -1.0f);
  EXPECT_EQ(matrix[192], -1.0f);

  // An empty batch is a no-op.
  ASSERT_TRUE(flush_hardcall_batch_into_sample_major(batch, selected, 2, slot, width, matrix,
                                                     MissingDataPolicy::nan, values, missing)
                  .ok());
  EXPECT_EQ(slot, 192u);
}

// Sample 2 of entry 3 has code 3, which raise refuses. Entries 0 to 2 are already in the matrix
// when the flush fails, yet the slot and all 64 entries are kept.
TEST(HardcallBatch, FailingPolicyMidBatchKeepsSlotAndEntries) {
  PackedHardcalls scratch;
  HardcallBatch batch = batch_of_64(scratch);  // entry 3 is the first with a missing call
  const std::vector<std::uint64_t> selected{0, 1, 2};
  const std::uint64_t width = 256;
  std::vector<float> matrix(3 * width, -1.0f);
  std::uint64_t slot = 128;
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  const Status status = flush_hardcall_batch_into_sample_major(
      batch, selected, 3, slot, width, matrix, MissingDataPolicy::raise, values, missing);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::missing_data);
  EXPECT_EQ(slot, 128u);
  EXPECT_EQ(batch.entries.size(), 64u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(matrix[width + 128 + k], 1.0f);  // written
  EXPECT_EQ(matrix[width + 128 + 3], -1.0f);                               // not written
}

// 64 entries from slot 40 need columns up to 103, past width 100. The slot write error comes back
// as is, and the slot stays at 40.
TEST(HardcallBatch, FlushPassesOnSlotWriteErrors) {
  PackedHardcalls scratch;
  HardcallBatch batch = batch_of_64(scratch);
  const std::vector<std::uint64_t> selected{0};
  std::vector<float> matrix(100, 0.0f);
  std::uint64_t slot = 40;
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  const Status status = flush_hardcall_batch_into_sample_major(
      batch, selected, 1, slot, 100, matrix, MissingDataPolicy::raise, values, missing);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "sample-major variant index is outside row width");
  EXPECT_EQ(slot, 40u);
}

// The batch flush must give exactly what expanding, resolving and writing each entry
// on its own gives, including where a policy fails part-way.
TEST(HardcallBatch, FlushMatchesValueByValueWritesOnRandomBatches) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    // Sample counts from 1 to 130 cross several word boundaries. Half the trials use exactly 64
    // entries, the rest 1 to 64.
    const std::size_t samples = 1 + rng() % 130;
    const std::size_t entries = rng() % 2 ? 64 : 1 + rng() % 64;  // full batches vectorise
    const auto policy = static_cast<MissingDataPolicy>(rng() % 3);
    const int missing_per_mille = static_cast<int>(rng() % 3) * 20;  // 0, 2% or 4%
    std::vector<std::uint64_t> selected;
    const bool all = rng() % 2;
    for (std::size_t s = 0; s < samples; ++s) {
      if (all || rng() % 3) selected.push_back(s);
    }
    HardcallBatch batch = HardcallBatch::new_batch(samples);
    PackedHardcalls scratch;
    for (std::size_t k = 0; k < entries; ++k) {
      std::vector<int> codes(samples);
      for (int& code : codes) {
        code = static_cast<int>(rng() % 1000) < missing_per_mille ? 3 : static_cast<int>(rng() % 3);
      }
      // An all-missing entry midway makes raise and impute fail part-way through the batch.
      if (k == entries / 2 && rng() % 4 == 0) codes.assign(samples, 3);  // all missing
      scratch.load_payload(pack_codes(codes), samples);
      batch.push(scratch);
    }
    // Aligned rows (width and slot multiples of 8 on a 32-byte aligned buffer) take the
    // streaming-store path; the others the plain one.
    const std::uint64_t first_slot = trial % 2 ? 8 : 3;
    // Up to 15 spare columns after the last written one check that the flush writes nothing beyond
    // slot + entries.
    const std::uint64_t width = first_slot + entries + rng() % 16;
    const std::uint64_t rows = selected.size();

    // Reference: one entry at a time.
    std::vector<float> want(rows * width, -7.0f);
    Status want_status;
    std::vector<float> values;
    std::vector<std::uint64_t> missing;
    // The reference stops at the first failing entry but keeps what earlier entries wrote, which
    // is the state the flush must also leave.
    for (std::size_t k = 0; k < entries && want_status.ok(); ++k) {
      batch.entries[k].expand_selected(selected, values, missing);
      want_status = apply_dense_missing_policy_to_variant(values, missing, policy);
      if (want_status.ok()) {
        want_status = write_sample_major_variant_slot(want, rows, width, first_slot + k, values);
      }
    }

    // Eight spare floats leave room to step the start forward to a 32-byte boundary, at most seven
    // floats.
    std::vector<float> storage(rows * width + 8, -7.0f);
    float* aligned = storage.data();
    while (reinterpret_cast<std::uintptr_t>(aligned) % 32 != 0) ++aligned;
    const std::span<float> got(aligned, rows * width);
    std::uint64_t slot = first_slot;
    const Status status = flush_hardcall_batch_into_sample_major(
        batch, selected, rows, slot, width, got, policy, values, missing);
    ASSERT_EQ(status.ok(), want_status.ok()) << trial;
    if (!status.ok()) {
      EXPECT_EQ(status.error().display(), want_status.error().display());
      EXPECT_EQ(slot, first_slot);
      EXPECT_EQ(batch.entries.size(), entries);
    } else {
      EXPECT_EQ(slot, first_slot + entries);
    }
    // memcmp compares bytes, so NaNs must match bit for bit. It is skipped when no sample was
    // selected, since an empty vector's data pointer may be null.
    if (!want.empty()) {
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size_bytes()), 0) << trial;
    }
  }
}

}  // namespace
}  // namespace tamsu
