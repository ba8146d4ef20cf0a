// The dense read result and the resolution of sample keep lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/large_buffer.hpp"
#include "core/metadata.hpp"
#include "core/values.hpp"

namespace tamsu {

enum class DenseLayout : std::uint8_t {
  sample_major = 0,   // value (s, v) at s * n_variants + v
  variant_major = 1,  // value (s, v) at v * n_samples + s
};

// "sample_major" / "variant_major", as reported to Python.
std::string_view dense_layout_name(DenseLayout layout) noexcept;

struct ReadDiagnostics {
  std::uint64_t requested_samples = 0;
  std::uint64_t retained_samples = 0;
  std::uint64_t missing_samples = 0;
  std::uint64_t candidate_variants = 0;
  std::uint64_t retained_variants = 0;
  std::uint64_t dropped_metadata_variants = 0;
  std::uint64_t dropped_genotype_variants = 0;
};

struct DenseSampleSelection {
  std::vector<std::uint64_t> indices;  // source positions, strictly increasing
  std::vector<SampleRecord> records;   // copies of the retained records, same order
  ReadDiagnostics diagnostics;
};

using DenseValues = LargeVector<float>;

struct DenseGenotypeMatrix {
  TypedValues values;
  std::optional<SampleMetadataBuffers> samples;
  std::optional<VariantMetadataBuffers> variants;
  std::uint64_t n_samples = 0;
  std::uint64_t n_variants = 0;
  ReadDiagnostics diagnostics;
  DenseLayout layout = DenseLayout::sample_major;

  static Result<DenseGenotypeMatrix> new_with_layout(
      std::uint64_t n_samples, std::uint64_t n_variants, TypedValues values, DenseLayout layout,
      std::optional<SampleMetadataBuffers> samples, std::optional<VariantMetadataBuffers> variants,
      ReadDiagnostics diagnostics);
};

// Resolves an optional keep list of `iid`s against the source's samples. The result is
// always in source order, whatever the order of the keep list.
//
// A keep list that names an `iid` occurring on several source rows is refused as an
// invalid source ("sample keep list identifier {} matches more than one source
// sample"): the read could not return one row per requested identifier.
Result<DenseSampleSelection> select_samples_source_order(
    std::span<const SampleRecord> source_records,
    const std::optional<std::vector<std::string>>& keep, std::string_view source_label);

// The same, for a caller done with its records: without a keep list they move into the
// selection instead of being copied (a table of millions of samples is held once).
Result<DenseSampleSelection> select_samples_source_order(
    std::vector<SampleRecord>&& source_records,
    const std::optional<std::vector<std::string>>& keep, std::string_view source_label);

// The sample axis of a haplotype read: each selected sample becomes two rows, copies of
// its record with `haplotype_index` 0 then 1 and `source_sample_index` set to the
// sample's source position.
std::vector<SampleRecord> expand_selected_samples_to_haplotypes(const DenseSampleSelection& selection);

}  // namespace tamsu
