/*
 * Tests three steps of dense matrix building. apply_dense_missing_policy_to_variant turns listed
 * missing positions into an error, a quiet NaN or the mean of the present values.
 * write_sample_major_variant_slot stores one variant as a strided column.
 * shrink_sample_major_width cuts each row to fewer columns in place. Failing calls are checked to
 * leave their inputs as they were.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "io/read/matrix.hpp"

namespace tamsu {
namespace {

using testing_support::CaseIndexName;

using Positions = std::vector<std::uint64_t>;
using Values = std::vector<float>;

// With no missing positions, no policy changes any value, raise included.
TEST(MissingPolicy, NoMissingLeavesValuesUntouchedUnderEveryPolicy) {
  for (auto policy : {MissingDataPolicy::raise, MissingDataPolicy::nan, MissingDataPolicy::impute}) {
    Values values{0, 1, 2};
    ASSERT_TRUE(apply_dense_missing_policy_to_variant(values, {}, policy).ok());
    EXPECT_EQ(values, (Values{0, 1, 2}));
  }
}

// Position 1 is left out of the mean, so the present values 0, 2 and 2 give 4/3. A NaN among the
// present values makes the mean NaN, and that is what gets written.
TEST(MissingPolicy, ImputeWritesTheMeanOfPresentValues) {
  Values values{0, 1, 2, 2};
  const Positions missing{1};
  ASSERT_TRUE(
      apply_dense_missing_policy_to_variant(values, missing, MissingDataPolicy::impute).ok());
  EXPECT_EQ(values[1], 4.0f / 3.0f);
  EXPECT_EQ(values[0], 0.0f);
  EXPECT_EQ(values[3], 2.0f);

  Values with_nan{std::nanf(""), 1, 0};
  ASSERT_TRUE(apply_dense_missing_policy_to_variant(with_nan, Positions{2},
                                                    MissingDataPolicy::impute)
                  .ok());
  EXPECT_TRUE(std::isnan(with_nan[2]));
}

// bit_cast compares the bit pattern, since NaN never equals itself. 0x7FC00000 is the quiet NaN
// with no payload.
TEST(MissingPolicy, NanWritesTheCanonicalQuietNan) {
  Values values{7, 2, 7};
  ASSERT_TRUE(apply_dense_missing_policy_to_variant(values, Positions{0, 2},
                                                    MissingDataPolicy::nan)
                  .ok());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(values[0]), 0x7FC00000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(values[2]), 0x7FC00000u);
  EXPECT_EQ(values[1], 2.0f);
}

// One failing call: its inputs, the expected error kind and the exact display text.
struct PolicyFailure {
  Values values;
  Positions missing;
  MissingDataPolicy policy;
  ErrorKind kind;
  const char* message;
};

class MissingPolicyFailure : public ::testing::TestWithParam<PolicyFailure> {};

// Every case fails before writing, so the values must equal the input afterwards.
TEST_P(MissingPolicyFailure, FailsWithoutChangingValues) {
  const PolicyFailure& c = GetParam();
  Values values = c.values;
  const Status status = apply_dense_missing_policy_to_variant(values, c.missing, c.policy);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), c.kind);
  EXPECT_EQ(status.error().display(), c.message);
  EXPECT_EQ(values, c.values);
}

// Cases in order: raise with a missing value, impute with nothing left to average, a duplicate
// index, a descending list, and an index equal to the value count.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingPolicyFailure,
    ::testing::Values(
        PolicyFailure{{5}, {0}, MissingDataPolicy::raise, ErrorKind::missing_data,
                      "missing genotype calls are present in retained data"},
        PolicyFailure{{5}, {0}, MissingDataPolicy::impute, ErrorKind::missing_data,
                      "cannot impute all-missing variant"},
        PolicyFailure{{1, 1, 1, 1, 1}, {3, 3}, MissingDataPolicy::nan, ErrorKind::internal,
                      "dense missing indices must be sorted and unique"},
        PolicyFailure{{1, 1, 1, 1, 1, 1}, {5, 2}, MissingDataPolicy::impute, ErrorKind::internal,
                      "dense missing indices must be sorted and unique"},
        PolicyFailure{{1, 1}, {2}, MissingDataPolicy::nan, ErrorKind::internal,
                      "dense missing index is outside variant values"},
        // Validation runs before the policy, so even raise reports the broken list.
        PolicyFailure{{1, 1}, {0, 9}, MissingDataPolicy::raise, ErrorKind::internal,
                      "dense missing index is outside variant values"}), CaseIndexName());

TEST(MissingPolicy, SingleMissingValueBecomesNanUnderNan) {
  Values values{1};
  ASSERT_TRUE(
      apply_dense_missing_policy_to_variant(values, Positions{0}, MissingDataPolicy::nan).ok());
  EXPECT_TRUE(std::isnan(values[0]));
}

// Element (row r, column c) sits at r * width + c, so with width 3, column 1 is positions 1 and 4.
TEST(SampleMajorSlot, WritesOneStridedColumn) {
  Values buffer(6, -1.0f);
  ASSERT_TRUE(write_sample_major_variant_slot(buffer, 2, 3, 1, Values{4, 5}).ok());
  EXPECT_EQ(buffer, (Values{-1, 4, -1, -1, 5, -1}));
}

struct SlotFailure {
  std::size_t buffer_len;
  std::uint64_t rows, width, column;
  std::size_t value_count;
  const char* message;
};

class SampleMajorSlotFailure : public ::testing::TestWithParam<SlotFailure> {};

// Every case fails with an internal error and leaves the buffer as it was filled.
TEST_P(SampleMajorSlotFailure, ChecksInOrderAndWritesNothing) {
  const SlotFailure& c = GetParam();
  Values buffer(c.buffer_len, -1.0f);
  const Status status = write_sample_major_variant_slot(buffer, c.rows, c.width, c.column,
                                                        Values(c.value_count, 1.0f));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::internal);
  EXPECT_EQ(status.error().display(), c.message);
  EXPECT_EQ(buffer, Values(c.buffer_len, -1.0f));
}

// The checks run in this order. First the value count. Then shape overflow, since 2 × 2^63 does
// not fit in 64 bits. Then buffer length against rows × width, 6 against 5. Last, column against
// width, where 3 is not below 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleMajorSlotFailure,
    ::testing::Values(
        // A bad value count is reported even though the shape is wrong too.
        SlotFailure{5, 4, 2, 0, 3, "variant value count 3 does not match sample count 4"},
        SlotFailure{0, 2, std::uint64_t{1} << 63, 0, 2,
                    "sample-major dense matrix shape is out of range"},
        SlotFailure{5, 2, 3, 0, 2, "sample-major dense buffer does not match declared shape"},
        SlotFailure{6, 2, 3, 3, 2, "sample-major variant index is outside row width"}), CaseIndexName());

// Row r's first new_width values move to r * new_width, and the vector shrinks but keeps its
// capacity. Rows 2, width 3 to 2 turns {1,2,3,4,5,6} into {1,2,4,5}, and width 0 empties it.
TEST(ShrinkSampleMajor, CompactsRowsInPlace) {
  DenseValues buffer{1, 2, 3, 4, 5, 6};
  const std::size_t capacity = buffer.capacity();
  shrink_sample_major_width(buffer, 2, 3, 2);
  EXPECT_EQ(buffer, (DenseValues{1, 2, 4, 5}));
  EXPECT_EQ(buffer.capacity(), capacity);

  DenseValues three_rows{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  shrink_sample_major_width(three_rows, 3, 4, 1);
  EXPECT_EQ(three_rows, (DenseValues{1, 5, 9}));

  DenseValues same{1, 2, 3, 4};
  shrink_sample_major_width(same, 2, 2, 2);
  EXPECT_EQ(same, (DenseValues{1, 2, 3, 4}));

  DenseValues one_row{1, 2, 3};
  shrink_sample_major_width(one_row, 1, 3, 1);
  EXPECT_EQ(one_row, (DenseValues{1}));

  DenseValues to_zero{1, 2, 3, 4};
  shrink_sample_major_width(to_zero, 2, 2, 0);
  EXPECT_TRUE(to_zero.empty());
}

}  // namespace
}  // namespace tamsu
