/*
 * Tests dense matrix construction and sample selection. new_with_layout reports shape, buffer
 * length, sample metadata and variant metadata problems in that order, and it takes the value
 * buffer without copying it. select_samples_source_order returns kept samples in source order and
 * refuses duplicate, unknown and ambiguous keep-list IDs. Haplotype expansion produces two rows
 * per selected sample. Failures are compared by their displayed text, so message wording is part
 * of what is tested.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <limits>

#include "core/dense.hpp"

namespace tamsu {
namespace {

using testing_support::CaseIndexName;

// Records a failure if the result is ok, and then returns an empty string so the caller's text
// comparison also fails instead of reading an error that is not there.
std::string display_of_failure(const Result<DenseGenotypeMatrix>& result) {
  EXPECT_FALSE(result.ok());
  return result.ok() ? std::string() : result.error().display();
}

TEST(DenseGenotypeMatrix, ConstructorChecksInOrder) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // kMax * 2 overflows, so the shape is refused before the empty buffer's length is ever compared.
  EXPECT_EQ(display_of_failure(DenseGenotypeMatrix::new_with_layout(
                kMax, 2, {}, DenseLayout::sample_major, std::nullopt, std::nullopt, {})),
            "invalid source <dense>: dense matrix shape is out of range");
  // A 2 by 3 shape needs 6 values, and 5 are given.
  EXPECT_EQ(display_of_failure(DenseGenotypeMatrix::new_with_layout(
                2, 3, DenseValues(5), DenseLayout::variant_major, std::nullopt, std::nullopt, {})),
            "invalid source <dense>: dense values length 5 does not match shape 2 x 3");

  SampleMetadataBuffers one_sample;
  ASSERT_TRUE(one_sample.push_record(SampleRecord{.iid = "a"}).ok());
  // The sample metadata is checked before the variant metadata, so one record for two samples is
  // reported even though variant metadata is also given.
  EXPECT_EQ(display_of_failure(DenseGenotypeMatrix::new_with_layout(
                2, 1, DenseValues(2), DenseLayout::sample_major, std::move(one_sample),
                VariantMetadataBuffers{}, {})),
            "invalid source <dense>: sample metadata length 1 does not match n_samples 2");
  // Zero samples with an empty buffer pass the length check, and the empty variant metadata then
  // fails against one variant.
  EXPECT_EQ(display_of_failure(DenseGenotypeMatrix::new_with_layout(
                0, 1, DenseValues(), DenseLayout::sample_major, std::nullopt,
                VariantMetadataBuffers{}, {})),
            "invalid source <dense>: variant metadata length 0 does not match n_variants 1");
}

TEST(DenseGenotypeMatrix, MovesTheValueBufferWithoutCopying) {
  DenseValues values{1.0f, 2.0f};
  const float* data = values.data();
  auto matrix = DenseGenotypeMatrix::new_with_layout(1, 2, std::move(values),
                                                     DenseLayout::variant_major, std::nullopt,
                                                     std::nullopt, {.candidate_variants = 4});
  ASSERT_TRUE(matrix.ok());
  // Equal data pointers show the buffer was moved into the matrix rather than copied.
  EXPECT_EQ(std::get<DenseValues>(matrix->values).data(), data);
  // Diagnostics passed at construction come back unchanged.
  EXPECT_EQ(matrix->diagnostics.candidate_variants, 4u);
  EXPECT_EQ(dense_layout_name(matrix->layout), "variant_major");
  // Zero samples accept an empty buffer for any variant count.
  EXPECT_TRUE(DenseGenotypeMatrix::new_with_layout(0, 9, {}, DenseLayout::sample_major,
                                                   std::nullopt, std::nullopt, {})
                  .ok());
}

std::vector<SampleRecord> samples_named(std::initializer_list<const char*> iids) {
  std::vector<SampleRecord> records;
  // Every record gets family ID F, so the tests can check that fields other than iid are carried
  // through.
  for (const char* iid : iids) records.push_back(SampleRecord{.fid = "F", .iid = iid});
  return records;
}

using Keep = std::optional<std::vector<std::string>>;

TEST(SelectSamples, WithoutKeepListTakesEverySample) {
  const auto source = samples_named({"A", "B", "C"});
  // With no keep list, every source index is selected and both requested and retained equal the
  // source size.
  auto selection = select_samples_source_order(source, std::nullopt, "x.bed");
  ASSERT_TRUE(selection.ok());
  EXPECT_EQ(selection->indices, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(selection->diagnostics.requested_samples, 3u);
  EXPECT_EQ(selection->diagnostics.retained_samples, 3u);
}

TEST(SelectSamples, KeepListComesBackInSourceOrder) {
  const auto source = samples_named({"A", "B", "C"});
  // The keep list asks for C then A, but the indices and records follow source order: A at 0, C at
  // 2.
  auto selection = select_samples_source_order(source, Keep({{"C", "A"}}), "x.bed");
  ASSERT_TRUE(selection.ok());
  EXPECT_EQ(selection->indices, (std::vector<std::uint64_t>{0, 2}));
  ASSERT_EQ(selection->records.size(), 2u);
  EXPECT_EQ(selection->records[0].iid, "A");
  EXPECT_EQ(selection->records[1].iid, "C");
  EXPECT_EQ(selection->records[1].fid, "F");
  EXPECT_EQ(selection->diagnostics.requested_samples, 2u);
  EXPECT_EQ(selection->diagnostics.missing_samples, 0u);
}

TEST(SelectSamples, EmptyKeepListSelectsNothing) {
  const auto source = samples_named({"A"});
  // An empty keep list is not the same as no list: it is accepted and selects nothing.
  auto selection = select_samples_source_order(source, Keep(std::vector<std::string>{}), "x");
  ASSERT_TRUE(selection.ok());
  EXPECT_TRUE(selection->indices.empty());
  EXPECT_EQ(selection->diagnostics.requested_samples, 0u);
}

// One failing selection: the source iids, the keep list, and the expected error kind and text.
struct SelectionFailure {
  std::vector<const char*> source;
  std::vector<std::string> keep;
  ErrorKind kind;
  const char* display;
};

class SelectSamplesFailure : public ::testing::TestWithParam<SelectionFailure> {};

TEST_P(SelectSamplesFailure, Reports) {
  const SelectionFailure& c = GetParam();
  std::vector<SampleRecord> source;
  for (const char* iid : c.source) source.push_back(SampleRecord{.iid = iid});
  // Only invalid-source messages include the path; missing-sample messages give counts alone.
  auto selection = select_samples_source_order(source, Keep(c.keep), "/d/x.bed");
  ASSERT_FALSE(selection.ok());
  EXPECT_EQ(selection.error().kind(), c.kind);
  EXPECT_EQ(selection.error().display(), c.display);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectSamplesFailure,
    ::testing::Values(
        SelectionFailure{{"A", "B"}, {"A", "A"}, ErrorKind::invalid_source,
                         "invalid source /d/x.bed: sample keep list must not contain duplicate "
                         "sample IDs"},
        // The duplicate check runs before matching, so it wins over the unknown X.
        SelectionFailure{{"A"}, {"X", "A", "X"}, ErrorKind::invalid_source,
                         "invalid source /d/x.bed: sample keep list must not contain duplicate "
                         "sample IDs"},
        SelectionFailure{{"A", "B"}, {"A", "X"}, ErrorKind::missing_samples,
                         "missing requested sample(s): requested=2 retained=1 missing=1"},
        SelectionFailure{{}, {"A"}, ErrorKind::missing_samples,
                         "missing requested sample(s): requested=1 retained=0 missing=1"},
        // Matching is exact and case-sensitive on iid.
        SelectionFailure{{"a"}, {"A"}, ErrorKind::missing_samples,
                         "missing requested sample(s): requested=1 retained=0 missing=1"},
        // A requested iid on two source rows could not give one row per request.
        SelectionFailure{{"A", "B", "A"}, {"A"}, ErrorKind::invalid_source,
                         "invalid source /d/x.bed: sample keep list identifier A matches more "
                         "than one source sample"}), CaseIndexName());

// A repeated source iid is refused only when the keep list requests it; here B is unique, and with
// no list every row is taken.
TEST(SelectSamples, RepeatedSourceIdsOutsideTheKeepListAreFine) {
  std::vector<SampleRecord> source;
  for (const char* iid : {"A", "B", "A"}) source.push_back(SampleRecord{.iid = iid});
  auto selection = select_samples_source_order(source, Keep({{"B"}}), "x");
  ASSERT_TRUE(selection.ok());
  EXPECT_EQ(selection->indices, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(select_samples_source_order(source, std::nullopt, "x").ok());
}

TEST(HaplotypeRows, TwoRowsPerSampleCarryTheirSourceAndHaplotype) {
  DenseSampleSelection selection;
  selection.indices = {2, 7};
  selection.records.resize(2);
  selection.records[0].iid = "A";
  selection.records[1].iid = "B";
  // Each selected sample expands into two rows with haplotype indices 0 and 1. Both rows copy the
  // iid, and their source_sample_index comes from selection.indices, not from the position in the
  // selection.
  const std::vector<SampleRecord> rows = expand_selected_samples_to_haplotypes(selection);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].iid, "A");
  EXPECT_EQ(rows[0].haplotype_index, 0u);
  EXPECT_EQ(rows[1].haplotype_index, 1u);
  EXPECT_EQ(rows[1].source_sample_index, 2u);
  EXPECT_EQ(rows[2].iid, "B");
  EXPECT_EQ(rows[3].source_sample_index, 7u);
}

}  // namespace
}  // namespace tamsu
