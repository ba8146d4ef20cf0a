/*
 * Tests the Arrow-style column buffers behind sample and variant metadata. String columns keep one
 * byte string plus int32 offsets with a leading 0, and nullable ones add a validity byte per row.
 * SampleMetadataBuffers and VariantMetadataBuffers fill such columns from records. Failing appends
 * and replacements return an error status, and the offset-limit case also checks that the buffers
 * stay unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/metadata.hpp"

namespace tamsu {
namespace {

// Offsets hold one more entry than there are rows, and the empty string repeats offset 2.
TEST(StringColumnBuffers, AppendsInArrowLayout) {
  StringColumnBuffers column = StringColumnBuffers::with_capacity(3, 8);
  ASSERT_TRUE(column.append_value("ab").ok());
  ASSERT_TRUE(column.append_value("").ok());
  ASSERT_TRUE(column.append_value("cde").ok());
  EXPECT_EQ(column.offsets, (std::vector<std::int32_t>{0, 2, 2, 5}));
  EXPECT_EQ(column.bytes, "abcde");
  EXPECT_EQ(column.row_count(), 3u);
}

// A null adds no bytes, repeats the last offset and stores validity 0. Without the leading offset
// there is nothing to repeat, so the append fails.
TEST(NullableStringColumnBuffers, NullsRepeatTheOffset) {
  NullableStringColumnBuffers column = NullableStringColumnBuffers::with_capacity(3, 4);
  ASSERT_TRUE(column.append_option(std::optional<std::string>("x")).ok());
  ASSERT_TRUE(column.append_option(std::optional<std::string>()).ok());
  ASSERT_TRUE(column.append_option(std::optional<std::string>("yz")).ok());
  EXPECT_EQ(column.offsets, (std::vector<std::int32_t>{0, 1, 1, 3}));
  EXPECT_EQ(column.validity, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(column.null_count(), 1u);

  NullableStringColumnBuffers broken;
  broken.offsets.clear();
  const Status status = broken.append_option(std::optional<std::string>());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::internal);
  EXPECT_EQ(status.error().display(), "nullable string column missing initial offset");
}

// Offsets are int32, so the text may total at most 2^31 - 1 bytes. "y" reaches exactly that and
// "z" would overflow, leaving offsets and bytes unchanged.
TEST(StringColumnBuffers, RefusesTextPastTheInt32OffsetRange) {
  StringColumnBuffers column;
  column.bytes.reserve(std::size_t{2147483648});  // one allocation, no regrowth copy
  column.bytes.assign(std::size_t{2147483646}, 'x');
  column.offsets = {0, 2147483646};
  ASSERT_TRUE(column.append_value("y").ok());  // exactly 2^31 - 1 bytes
  const Status status = column.append_value("z");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::unsupported_representation);
  EXPECT_EQ(status.error().display(), "metadata string column exceeds Arrow Utf8 offset capacity");
  EXPECT_EQ(column.offsets.size(), 3u);
  EXPECT_EQ(column.bytes.size(), 2147483647u);
}

// Replacing "c" by "xyz" grows row 1 by 2 and shifts every later offset up by 2. Replacing it by
// "q" shifts them back down by 2. Index 3 equals the row count and is refused.
TEST(StringColumnBuffers, ReplaceValueSplicesAndShiftsOffsets) {
  StringColumnBuffers column;
  for (const char* text : {"ab", "c", "de"}) ASSERT_TRUE(column.append_value(text).ok());
  ASSERT_TRUE(column.replace_value(1, "xyz").ok());
  EXPECT_EQ(column.bytes, "abxyzde");
  EXPECT_EQ(column.offsets, (std::vector<std::int32_t>{0, 2, 5, 7}));
  ASSERT_TRUE(column.replace_value(1, "q").ok());
  EXPECT_EQ(column.bytes, "abqde");
  EXPECT_EQ(column.offsets, (std::vector<std::int32_t>{0, 2, 3, 5}));
  ASSERT_TRUE(column.replace_value(0, "AB").ok());
  EXPECT_EQ(column.bytes, "ABqde");

  const Status status = column.replace_value(3, "w");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::internal);
  EXPECT_EQ(status.error().display(), "metadata row index 3 is outside row count 3");
}

// A record with fid, iid, sex and source_sample_index set; other fields keep their defaults.
SampleRecord indexed_sample(const char* iid) {
  SampleRecord record;
  record.fid = "0";
  record.iid = iid;
  record.sex = "1";
  record.source_sample_index = 7;
  return record;
}

// The bare record has no fid, so fid validity is {1, 0}, and neither record has a father. Index
// columns appear only when the flag is true, with nullopt for records lacking that index.
TEST(SampleMetadataBuffers, IndexColumnsExistOnlyWhenRequested) {
  SampleRecord bare;
  bare.iid = "b";
  const std::vector<SampleRecord> records{indexed_sample("a"), bare};

  auto without = SampleMetadataBuffers::from_records(records, false);
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->source_sample_index.has_value());
  EXPECT_EQ(without->row_count(), 2u);
  EXPECT_EQ(without->fid.validity, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(without->father.null_count(), 2u);

  auto with = SampleMetadataBuffers::from_records(records, true);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with->source_sample_index,
            (OptionalIndexColumn{std::uint64_t{7}, std::nullopt}));
  EXPECT_EQ(*with->haplotype_index, (OptionalIndexColumn{std::nullopt, std::nullopt}));

  auto skipped = SampleMetadataBuffers::optional_from_records(records, false, true);
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());
}

// Position 4294967295, which is 2^32 - 1, keeps its value in the int64 column. attach_stats takes
// a row index that must be below the row count.
TEST(VariantMetadataBuffers, PushesRowsAndChecksStatRows) {
  VariantMetadataBuffers variants = VariantMetadataBuffers::with_capacity(1);
  VariantRecord record;
  record.chrom = "1";
  record.id = "rs1";
  record.a0 = "A";
  record.a1 = "G";
  record.pos = 4294967295u;
  ASSERT_TRUE(variants.push_record(record).ok());
  EXPECT_EQ(variants.pos, (std::vector<std::int64_t>{4294967295ll}));
  EXPECT_EQ(variants.a1.bytes, "G");
  EXPECT_TRUE(variants.attach_stats(0, 0).ok());
  const Status status = variants.attach_stats(1, 0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "metadata row index 1 is outside row count 1");
}

}  // namespace
}  // namespace tamsu
