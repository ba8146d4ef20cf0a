// The sparse read result: compressed columns over variants with int32 pointers and row
// indices, so the three arrays reach NumPy unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/large_buffer.hpp"
#include "core/metadata.hpp"
#include "core/values.hpp"

namespace tamsu {

// Growable, exactly trimmed arrays: they reach NumPy without a copy.
using SparseIndices = LargeVector<std::int32_t>;
using SparseValues = LargeVector<float>;

struct SparseGenotypeMatrix {
  SparseIndices indptr;
  SparseIndices indices;
  TypedValues data;
  std::optional<SampleMetadataBuffers> samples;
  std::optional<VariantMetadataBuffers> variants;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
  ReadDiagnostics diagnostics;

  static Result<SparseGenotypeMatrix> new_matrix(
      std::uint64_t n_rows, std::uint64_t n_cols, SparseIndices indptr,
      SparseIndices indices, TypedValues data,
      std::optional<SampleMetadataBuffers> samples, std::optional<VariantMetadataBuffers> variants,
      ReadDiagnostics diagnostics);
};

// The error for a column count whose successor does not fit in a machine word.
TamsuError sparse_i32_range_error();

// Appends one entry, its value in the data's type.
template <OutputValue T>
Status append_sparse_value(SparseIndices& indices, LargeVector<T>& data, std::uint64_t row,
                           float value);
// Appends the non-zero values of one column (one value per row), then closes it.
template <OutputValue T>
Status append_sparse_column(SparseIndices& indptr, SparseIndices& indices, LargeVector<T>& data,
                            std::span<const float> column);
// The range check of an entry at `row` when `entries` are stored already.
Status check_sparse_entry(std::uint64_t row, std::uint64_t entries);
Status finish_sparse_column(SparseIndices& indptr, std::uint64_t entry_count);
// Sparse reads store no missing values: any missing call fails the read.
Status reject_sparse_missing(bool has_missing);
// Orients a column on its minor allele: when the counted allele a1 is the major one,
// every value v becomes 2 - v and the record's a0 and a1 are exchanged. The allele
// totals are summed exactly (a tie is not flipped), whatever the sample count.
void flip_values_to_minor_allele(std::span<float> column, VariantRecord& record);
// The same decision without a record; returns whether the column was flipped.
bool flip_column_to_minor_allele(std::span<float> column);

}  // namespace tamsu
