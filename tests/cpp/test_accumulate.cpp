/*
 * Tests the accumulators that build output matrices from genotype data: sample-major output fed
 * packed hardcalls, variant-major output fed float rows, sample-major value output with
 * caller-written slots, and sparse column output. It also covers the large vector type and the
 * reservation and shape bounds. Results are checked against a reference built value by value, or
 * against literal matrices. For non-float32 outputs, holds_stored compares each element against
 * the float32 value it must have been stored from.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <variant>
#include <vector>

#include "io/read/accumulate.hpp"
#include "io/hardcall/batch.hpp"
#include "core/large_buffer.hpp"
#include "core/sparse.hpp"

namespace tamsu {
namespace {

// Draws one code per sample: missing_per_mille out of 1000 samples get code 3, and the rest get 0,
// 1 or 2. At 40 that is about 4% missing. The words are sized by packed_word_count and zeroed
// before any code is set. A second draw is taken only for called samples, so the sequence depends
// on the seed alone.
PackedHardcalls random_calls(std::mt19937_64& rng, std::uint64_t samples, int missing_per_mille) {
  PackedHardcalls calls;
  calls.sample_count = samples;
  calls.words.assign(packed_word_count(samples), 0);
  for (std::uint64_t s = 0; s < samples; ++s) {
    const bool missing = static_cast<int>(rng() % 1000) < missing_per_mille;
    calls.set_code(s, missing ? 3 : rng() % 3);
  }
  return calls;
}

// The reference: expand, apply the policy, write each column value by value.
Result<DenseValues> reference_matrix(const std::vector<PackedHardcalls>& variants,
                                     std::span<const std::uint64_t> selected,
                                     MissingDataPolicy policy) {
  // Builds a sample-major matrix with selected.size() rows and one column per variant. Each
  // variant is expanded, passed through the policy and written into column slot v. TAMSU_TRY
  // returns the first error, so under raise any selected missing call makes the whole reference
  // fail.
  const std::uint64_t width = variants.size();
  DenseValues out(selected.size() * width);
  std::vector<float> values;
  std::vector<std::uint64_t> missing;
  for (std::uint64_t v = 0; v < width; ++v) {
    variants[v].expand_selected(selected, values, missing);
    TAMSU_TRY(apply_dense_missing_policy_to_variant(values, missing, policy));
    TAMSU_TRY(write_sample_major_variant_slot(out, selected.size(), width, v, values));
  }
  return out;
}

// Compares with memcmp, so a NaN matches only a NaN with identical bits and 0 differs from -0. The
// empty check keeps memcmp away from the data pointers of empty buffers.
bool same_bits(const DenseValues& a, const DenseValues& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Whether `got` holds the float32 values `want` in its own type: float32 bit for bit,
// float64 widened exactly, int8 with -127 for NaN.
bool holds_stored(const TypedValues& got, const DenseValues& want, OutputDtype dtype) {
  // A dtype mismatch fails before any value is looked at. Inside the visitor, float32 goes through
  // the bitwise check. Other types compare each element with stored_value of the wanted float. A
  // wanted NaN matches a stored NaN directly, and it matches an int8 only through what
  // stored_value gives for NaN.
  if (typed_values_dtype(got) != dtype) return false;
  return std::visit(
      [&](const auto& values) {
        using T = std::remove_cvref_t<decltype(values[0])>;
        if constexpr (std::is_same_v<T, float>) {
          return same_bits(values, want);
        } else {
          if (values.size() != want.size()) return false;
          for (std::size_t i = 0; i < want.size(); ++i) {
            const bool both_nan = std::isnan(want[i]) && std::isnan(static_cast<double>(values[i]));
            if (!both_nan && values[i] != stored_value<T>(want[i])) return false;
          }
          return true;
        }
      },
      got);
}

// The three output types every dtype loop below runs through.
constexpr OutputDtype kDtypes[] = {OutputDtype::float32, OutputDtype::float64, OutputDtype::int8};

// keep_list drops each sample whose index is 1 mod 3; variants is the number of random columns
// pushed.
struct HardcallCase {
  std::uint64_t samples;
  bool keep_list;
  std::uint64_t variants;
  MissingDataPolicy policy;
};

class SampleMajorHardcalls : public ::testing::TestWithParam<HardcallCase> {};

// Written straight into a buffer of known width, or collected packed and expanded at
// the end: both give the value-by-value matrix, bit for bit, in every output type.
TEST_P(SampleMajorHardcalls, BothModesMatchTheReference) {
  const HardcallCase c = GetParam();
  // Seeds from the case shape so each case is repeatable and differs from the others, e.g. 37 *
  // 131 + 150 = 4997.
  std::mt19937_64 rng(c.samples * 131 + c.variants);
  std::vector<std::uint64_t> selected;
  for (std::uint64_t s = 0; s < c.samples; ++s) {
    // With 37 samples and a keep list, indices 1, 4, ..., 34 go, leaving 25 of 37.
    if (!c.keep_list || s % 3 != 1) selected.push_back(s);
  }
  std::vector<PackedHardcalls> variants;
  for (std::uint64_t v = 0; v < c.variants; ++v) variants.push_back(random_calls(rng, c.samples, 40));
  Result<DenseValues> want = reference_matrix(variants, selected, c.policy);
  ASSERT_TRUE(want.ok());
  for (const OutputDtype dtype : kDtypes) {
    // int8 holds no imputed mean (the option is refused before any read).
    if (dtype == OutputDtype::int8 && c.policy == MissingDataPolicy::impute) continue;
    // true writes straight into a buffer of the known width; false leaves the width open so calls
    // are collected and expanded at finish.
    for (const bool known_width : {true, false}) {
      std::optional<std::uint64_t> width;
      if (known_width) width = c.variants;
      Result<SampleMajorHardcallOutput> output =
          SampleMajorHardcallOutput::open(selected, c.samples, width, c.policy, dtype);
      ASSERT_TRUE(output.ok());
      for (const PackedHardcalls& calls : variants) ASSERT_TRUE(output->push(calls).ok());
      // The width is the number of variants pushed in either mode, including 0.
      EXPECT_EQ(output->width(), c.variants);
      Result<TypedValues> got = output->finish();
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(holds_stored(*got, *want, dtype))
          << "known width " << known_width << " dtype " << static_cast<int>(dtype);
    }
  }
}

// The cases cover more variants than samples, a square 64 by 64, a single variant, and zero
// variants under raise. In that last case nothing is pushed and the reference never sees a missing
// call.
INSTANTIATE_TEST_SUITE_P(Cases, SampleMajorHardcalls,
                         ::testing::Values(HardcallCase{37, false, 150, MissingDataPolicy::nan},
                                           HardcallCase{37, true, 150, MissingDataPolicy::impute},
                                           HardcallCase{64, false, 64, MissingDataPolicy::impute},
                                           HardcallCase{100, true, 1, MissingDataPolicy::nan},
                                           HardcallCase{5, false, 0, MissingDataPolicy::raise}));

TEST(SampleMajorHardcalls, CollectedCallsRefuseMissingAtTheVariantThatHasThem) {
  const std::vector<std::uint64_t> selected{0, 2};
  // Samples 0 and 2 of 3 are selected, with no known width and the raise policy, so calls are
  // collected packed.
  auto output = SampleMajorHardcallOutput::open(selected, 3, std::nullopt, MissingDataPolicy::raise);
  ASSERT_TRUE(output.ok());
  PackedHardcalls calls;
  calls.sample_count = 3;
  // One packed word is enough for three samples.
  calls.words.assign(1, 0);
  calls.set_code(1, 3);  // missing, but not selected
  EXPECT_TRUE(output->push(calls).ok());
  calls.set_code(2, 3);
  // The second push carries a missing call in selected sample 2, so it is refused, while the first
  // push was accepted.
  EXPECT_EQ(output->push(calls).error().display(),
            "missing genotype calls are present in retained data");
  // The refused variant is not counted, and finish still returns the one accepted column: code 0
  // for both selected samples gives 0.0.
  EXPECT_EQ(output->width(), 1u);
  const TypedValues values = output->finish().value();
  EXPECT_EQ(std::get<DenseValues>(values), (DenseValues{0.0f, 0.0f}));
}

TEST(SampleMajorHardcalls, ImputedMeansStayExactPastTwoToTheTwentyFour) {
  // A float sum of these counts would round: 16,777,217 ones over as many called
  // samples must give a mean of exactly 1.
  const HardcallCounts counts{.c0 = 0, .c1 = 16777217, .c2 = 0, .missing = 1};
  // The expected mean is (c1 + 2 * c2) / called = 16777217 / 16777217 = 1, which requires the
  // counts to be summed without float rounding.
  EXPECT_EQ(missing_call_replacement(counts, 16777218, MissingDataPolicy::impute).value(), 1.0f);
}

TEST(SparseMatrix, MinorAlleleFlipCountsExactlyPastTwoToTheTwentyFour) {
  // One 2 then ones: the counted allele is the major one by a margin of one copy. Summed
  // in floats the ones past 2^24 would be lost and the flip missed.
  std::vector<float> column(16777226, 1.0f);
  column[0] = 2.0f;
  EXPECT_TRUE(flip_column_to_minor_allele(column));
  // The leading 2 becomes 0 while the ones stay 1, so the flip counts the other allele.
  EXPECT_EQ(column[0], 0.0f);
  EXPECT_EQ(column[1], 1.0f);
}

TEST(VariantMajorOutput, AppendsRowsThroughThePolicyAndTransposes) {
  // Rows are variants of 3 samples each; under impute a missing entry takes the mean of the row's
  // other entries.
  VariantMajorOutput output(3, MissingDataPolicy::impute);
  std::vector<float> first{0.0f, 1.0f, 2.0f};
  ASSERT_TRUE(output.push(first, {}).ok());
  // next_row hands out a staging span that counts only after commit_row, which applies the policy
  // to the listed missing indices.
  std::span<float> room = output.next_row();
  room[0] = 2.0f;
  room[1] = 99.0f;  // missing: takes the mean of the others
  room[2] = 1.0f;
  const std::uint64_t missing[] = {1};
  // Position 1 is imputed as (2 + 1) / 2 = 1.5.
  ASSERT_TRUE(output.commit_row(missing).ok());
  std::vector<float> wrong_size{1.0f};
  // A row whose length is not 3 is refused and leaves the width at 2.
  EXPECT_FALSE(output.push(wrong_size, {}).ok());
  EXPECT_EQ(output.width(), 2u);
  // The copy lets both layouts be finished from the same state.
  VariantMajorOutput copy = output;
  // Variant-major concatenates rows [0,1,2][2,1.5,1]; sample-major gives each sample its two
  // variants: [0,2][1,1.5][2,1].
  EXPECT_EQ(std::get<DenseValues>(copy.finish_variant_major()), (DenseValues{0, 1, 2, 2, 1.5f, 1}));
  EXPECT_EQ(std::get<DenseValues>(output.finish_sample_major()), (DenseValues{0, 2, 1, 1.5f, 2, 1}));
}

// Other types go through the staging row: a row filled in place, then dropped by a
// later next_row without commit, then refused by the policy, leaves nothing behind.
TEST(VariantMajorOutput, OtherTypesStoreEachCommittedRowInTheirType) {
  for (const OutputDtype dtype : {OutputDtype::float64, OutputDtype::int8}) {
    VariantMajorOutput output(3, MissingDataPolicy::nan, dtype);
    std::vector<float> first{0.0f, 1.0f, 2.0f};
    const std::uint64_t middle[] = {1};
    // Under the nan policy, index 1 of the first row becomes NaN.
    ASSERT_TRUE(output.push(first, middle).ok());
    std::span<float> room = output.next_row();
    room[0] = 9.0f;  // abandoned
    // A second next_row discards the uncommitted 9.0, as the expected matrices show.
    room = output.next_row();
    room[0] = 2.0f;
    room[1] = 0.0f;
    room[2] = 1.0f;
    ASSERT_TRUE(output.commit_row({}).ok());
    EXPECT_EQ(output.width(), 2u);
    // Row-wise [0,NaN,2][2,0,1]; the sample-major form is its 3 by 2 transpose.
    const DenseValues want_variant_major{0, NAN, 2, 2, 0, 1};
    const DenseValues want_sample_major{0, 2, NAN, 0, 2, 1};
    VariantMajorOutput copy = output;
    EXPECT_TRUE(holds_stored(copy.finish_variant_major(), want_variant_major, dtype));
    EXPECT_TRUE(holds_stored(output.finish_sample_major(), want_sample_major, dtype));
  }
  // Under raise a committed row with a missing index is refused, and nothing from it is kept:
  // width 0 and an empty result.
  VariantMajorOutput refusing(2, MissingDataPolicy::raise, OutputDtype::int8);
  std::span<float> room = refusing.next_row();
  room[0] = room[1] = 1.0f;
  const std::uint64_t missing[] = {0};
  EXPECT_FALSE(refusing.commit_row(missing).ok());
  EXPECT_EQ(refusing.width(), 0u);
  EXPECT_EQ(typed_values_size(refusing.finish_variant_major()), 0u);
}

TEST(SparseColumnsOutput, StoresDataInTheReadsType) {
  for (const OutputDtype dtype : kDtypes) {
    // Each column is entered either as a whole dense vector or value by value, then closed.
    auto columns = SparseColumnsOutput::open(3, 3, dtype);
    ASSERT_TRUE(columns.ok());
    std::vector<float> whole{0.0f, 2.0f, 1.0f};
    // Only nonzero entries are stored: rows 1 and 2 with values 2 and 1; the zero at row 0 is
    // skipped.
    ASSERT_TRUE(columns->push(whole).ok());
    ASSERT_TRUE(columns->push_value(0, 1.0f).ok());
    ASSERT_TRUE(columns->push_value(2, 1.0f).ok());
    ASSERT_TRUE(columns->close_column().ok());
    EXPECT_EQ(columns->width(), 2u);
    // Indices of both columns are concatenated: column one gives {1,2} and column two gives {0,2}.
    EXPECT_EQ(std::move(*columns).take_indices(), (SparseIndices{1, 2, 0, 2}));
    // The data follow the same order, {2,1,1,1}, stored in the requested type.
    EXPECT_TRUE(holds_stored(std::move(*columns).take_data(), DenseValues{2, 1, 1, 1}, dtype));
  }
}

TEST(VariantMajorOutput, LargeTransposeMatchesAndRefusesUnderRaise) {
  // Large enough to be mapped, so the consumed rows are given back as it goes.
  const std::uint64_t rows = 3001;
  const std::uint64_t variants = 700;
  VariantMajorOutput output(rows, MissingDataPolicy::raise);
  std::vector<float> values(rows);
  for (std::uint64_t v = 0; v < variants; ++v) {
    // Each value records its variant and row as v * rows + r, at most 699 * 3001 + 3000 = 2100699.
    // That is below 2^24 and exact in float, so the transposed cell [r][v] can be checked exactly.
    for (std::uint64_t r = 0; r < rows; ++r) values[r] = static_cast<float>(v * rows + r);
    ASSERT_TRUE(output.push(values, {}).ok());
  }
  const std::uint64_t missing[] = {0};
  // The push with a missing index is refused under raise, and the 700 accepted variants remain, as
  // the size check shows.
  EXPECT_EQ(output.push(values, missing).error().display(),
            "missing genotype calls are present in retained data");
  const DenseValues transposed = std::get<DenseValues>(output.finish_sample_major());
  ASSERT_EQ(transposed.size(), rows * variants);
  // The strides of 37 and 13 sample a spread grid of cells rather than all 2.1 million.
  for (std::uint64_t r = 0; r < rows; r += 37) {
    for (std::uint64_t v = 0; v < variants; v += 13) {
      ASSERT_EQ(transposed[r * variants + v], static_cast<float>(v * rows + r));
    }
  }
}

TEST(SampleMajorValuesOutput, KnownAndUnknownWidthGiveTheSameMatrix) {
  for (const bool known : {true, false}) {
    std::optional<std::uint64_t> width;
    if (known) width = 3;
    // Two samples, with width either fixed at 3 or left open; the nan policy makes listed missing
    // entries NaN.
    auto output = SampleMajorValuesOutput::open(2, width, MissingDataPolicy::nan);
    ASSERT_TRUE(output.ok());
    std::vector<float> first{0.5f, 1.5f};
    ASSERT_TRUE(output->push(first, {}).ok());
    // A decoder writing its own column.
    SampleMajorValuesOutput::Slot slot = output->next_slot();
    slot.buffer[0 * slot.width + slot.column] = 2.0f;
    slot.buffer[1 * slot.width + slot.column] = 0.25f;
    output->commit_slot();
    std::vector<float> third{1.0f, 7.0f};
    const std::uint64_t missing[] = {1};
    // Sample 1 is listed missing, so its 7.0 becomes NaN.
    ASSERT_TRUE(output->push(third, missing).ok());
    EXPECT_EQ(output->width(), 3u);
    const DenseValues values = std::get<DenseValues>(output->finish().value());
    ASSERT_EQ(values.size(), 6u);
    // Row 0 reads 0.5, 2, 1 and row 1 reads 1.5, 0.25, NaN: one row per sample, one column per
    // push or slot.
    EXPECT_EQ(values[0], 0.5f);
    EXPECT_EQ(values[1], 2.0f);
    EXPECT_EQ(values[2], 1.0f);
    EXPECT_EQ(values[3], 1.5f);
    EXPECT_EQ(values[4], 0.25f);
    EXPECT_TRUE(std::isnan(values[5]));
  }
}

TEST(LargeVector, GrowsAcrossTheMappingThresholdAndShrinksExactly) {
  LargeVector<std::uint32_t> values;
  // Three million 4-byte values, 12 MB, which by the test's name lies past the mapping threshold.
  // The largest value, 20999993, still fits in uint32.
  for (std::uint32_t k = 0; k < 3'000'000; ++k) values.push_back(k * 7);
  EXPECT_GE(values.capacity(), values.size());
  values.resize(1'500'001);
  values.shrink_to_fit();
  // shrink_to_fit leaves capacity exactly equal to size.
  EXPECT_EQ(values.capacity(), 1'500'001u);
  // Values survive the shrink: stepping by 999 checks a spread of positions.
  for (std::uint32_t k = 0; k < 1'500'001; k += 999) ASSERT_EQ(values[k], k * 7);
  values.resize(10);
  values.shrink_to_fit();  // back onto the heap
  EXPECT_EQ(values, (LargeVector<std::uint32_t>{0, 7, 14, 21, 28, 35, 42, 49, 56, 63}));
  LargeVector<std::uint32_t> moved = std::move(values);
  // The moved-from vector is left empty.
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(moved.size(), 10u);
}

TEST(BoundedReservation, NeverExceedsTheKnownBoundOrTheInitialCap) {
  // With no known bound, even a huge request is held to kInitialVariantReservation.
  EXPECT_EQ(bounded_variant_reservation(std::uint64_t{1} << 60, std::nullopt),
            kInitialVariantReservation);
  // A known bound of 12 caps the request, and a smaller request of 3 is kept as it is.
  EXPECT_EQ(bounded_variant_reservation(std::uint64_t{1} << 60, 12), 12u);
  EXPECT_EQ(bounded_variant_reservation(3, 12), 3u);
  // 2^40 by 2^40 cells is 2^80, past uint64, so the shape is refused, and the message prints both
  // dimensions.
  EXPECT_EQ(checked_dense_cells(std::uint64_t{1} << 40, std::uint64_t{1} << 40).error().display(),
            "dense block shape 1099511627776 x 1099511627776 is out of range");
}

}  // namespace
}  // namespace tamsu
