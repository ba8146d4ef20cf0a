/*
 * Builds the compressed-column sparse result. Readers add entries with append_sparse_value, or a
 * whole dense column with append_sparse_column, and close each column with finish_sparse_column,
 * which pushes the running entry count onto indptr. new_matrix then checks the dimensions against
 * the int32 range and validates that the arrays agree with each other and with any metadata. Only
 * after that does it trim every buffer to its size and move it into the result.
 */
#include "core/sparse.hpp"

#include <limits>
#include <string>

namespace tamsu {

namespace {

// 2^31: every stored index and count must stay below it to fit a nonnegative int32.
constexpr std::uint64_t kI32Limit = std::uint64_t{1} << 31;
constexpr std::string_view kSparseLabel = "<sparse>";

TamsuError range_error(std::string_view quantity, std::uint64_t value) {
  return TamsuError::invalid_source(kSparseLabel, std::string(quantity) + " " +
                                                      std::to_string(value) +
                                                      " exceeds sparse int32 index range 2147483647");
}

TamsuError sparse_error(std::string message) {
  return TamsuError::invalid_source(kSparseLabel, message);
}

// Later checks rely on earlier ones: signs are checked before the last pointer is cast to size_t,
// and pointers are checked for order before the terminal count. Example: with n_cols 2, indptr
// 0,2,3 needs 3 indices and 3 data values, each index below n_rows.
Status validate_arrays(std::uint64_t n_rows, std::uint64_t n_cols,
                       const SparseIndices& indptr,
                       const SparseIndices& indices, std::size_t data_size) {
  if (indptr.empty()) return sparse_error("sparse indptr must be nonempty");
  if (indptr.size() != n_cols + 1) {
    return sparse_error("sparse indptr length " + std::to_string(indptr.size()) +
                        " does not match n_cols + 1 (" + std::to_string(n_cols + 1) + ")");
  }
  for (std::int32_t pointer : indptr) {
    if (pointer < 0) return sparse_error("sparse pointers must be nonnegative");
  }
  for (std::int32_t row : indices) {
    if (row < 0) return sparse_error("sparse row indices must be nonnegative");
  }
  if (indptr.front() != 0) return sparse_error("sparse first pointer must be zero");
  for (std::size_t c = 1; c < indptr.size(); ++c) {
    if (indptr[c] < indptr[c - 1]) return sparse_error("sparse pointers must be nondecreasing");
  }
  const auto last = static_cast<std::size_t>(indptr.back());
  if (last != indices.size() || last != data_size) {
    return sparse_error("sparse terminal pointer " + std::to_string(last) +
                        " must equal indices length " + std::to_string(indices.size()) +
                        " and data length " + std::to_string(data_size));
  }
  for (std::int32_t row : indices) {
    if (static_cast<std::uint64_t>(row) >= n_rows) {
      return sparse_error("sparse row index " + std::to_string(row) + " is outside n_rows " +
                          std::to_string(n_rows));
    }
  }
  return ok_status();
}

}  // namespace

TamsuError sparse_i32_range_error() {
  return range_error("sparse n_cols + 1", std::numeric_limits<std::uint64_t>::max());
}

Result<SparseGenotypeMatrix> SparseGenotypeMatrix::new_matrix(
    std::uint64_t n_rows, std::uint64_t n_cols, SparseIndices indptr,
    SparseIndices indices, TypedValues data,
    std::optional<SampleMetadataBuffers> samples, std::optional<VariantMetadataBuffers> variants,
    ReadDiagnostics diagnostics) {
  if (n_rows >= kI32Limit) return range_error("sparse n_rows", n_rows);
  // Rejected before n_cols + 1 is computed, because that sum would wrap to zero.
  if (n_cols == std::numeric_limits<std::uint64_t>::max()) return sparse_i32_range_error();
  // indptr holds n_cols + 1 pointers, so that length must stay below 2^31.
  if (n_cols + 1 >= kI32Limit) return range_error("sparse n_cols + 1", n_cols + 1);
  TAMSU_TRY(validate_arrays(n_rows, n_cols, indptr, indices, typed_values_size(data)));
  if (samples && samples->row_count() != n_rows) {
    return sparse_error("sample metadata length " + std::to_string(samples->row_count()) +
                        " does not match n_rows " + std::to_string(n_rows));
  }
  if (variants && variants->row_count() != n_cols) {
    return sparse_error("variant metadata length " + std::to_string(variants->row_count()) +
                        " does not match n_cols " + std::to_string(n_cols));
  }
  // Readers grow these arrays as variants come; NumPy gets them exactly sized.
  indptr.shrink_to_fit();
  indices.shrink_to_fit();
  // The generic lambda trims the buffer of whichever element type the data variant holds.
  std::visit([](auto& buffer) { buffer.shrink_to_fit(); }, data);
  SparseGenotypeMatrix matrix;
  matrix.indptr = std::move(indptr);
  matrix.indices = std::move(indices);
  matrix.data = std::move(data);
  matrix.samples = std::move(samples);
  matrix.variants = std::move(variants);
  matrix.n_rows = n_rows;
  matrix.n_cols = n_cols;
  matrix.diagnostics = diagnostics;
  return matrix;
}

Status check_sparse_entry(std::uint64_t row, std::uint64_t entries) {
  if (row >= kI32Limit) return range_error("sparse row index", row);
  // `entries` is the count before this entry, so accepting it makes nnz entries + 1. Example: with
  // 2,147,483,646 stored the entry passes and the column can close at 2,147,483,647, the int32
  // maximum; with 2,147,483,647 stored it is refused and reported as 2,147,483,648.
  if (entries >= kI32Limit - 1) return range_error("sparse nnz", entries + 1);
  return ok_status();
}

template <OutputValue T>
Status append_sparse_value(SparseIndices& indices, LargeVector<T>& data, std::uint64_t row,
                           float value) {
  TAMSU_TRY(check_sparse_entry(row, data.size()));
  indices.push_back(static_cast<std::int32_t>(row));
  data.push_back(stored_value<T>(value));
  return ok_status();
}

template <OutputValue T>
Status append_sparse_column(SparseIndices& indptr, SparseIndices& indices, LargeVector<T>& data,
                            std::span<const float> column) {
  for (std::size_t r = 0; r < column.size(); ++r) {
    // Row indices are positions in the column, so they come out ascending; values equal to zero,
    // -0.0 included, are not stored.
    if (column[r] != 0.0f) TAMSU_TRY(append_sparse_value(indices, data, r, column[r]));
  }
  // The column closes with the running total rather than its own count, because CSC pointers are
  // cumulative.
  return finish_sparse_column(indptr, data.size());
}

// The templates are defined only in this file, so these instantiations for float, double and int8
// are the only data types callers can link against.
template Status append_sparse_value(SparseIndices&, LargeVector<float>&, std::uint64_t, float);
template Status append_sparse_value(SparseIndices&, LargeVector<double>&, std::uint64_t, float);
template Status append_sparse_value(SparseIndices&, LargeVector<std::int8_t>&, std::uint64_t,
                                    float);
template Status append_sparse_column(SparseIndices&, SparseIndices&, LargeVector<float>&,
                                     std::span<const float>);
template Status append_sparse_column(SparseIndices&, SparseIndices&, LargeVector<double>&,
                                     std::span<const float>);
template Status append_sparse_column(SparseIndices&, SparseIndices&, LargeVector<std::int8_t>&,
                                     std::span<const float>);

Status finish_sparse_column(SparseIndices& indptr, std::uint64_t entry_count) {
  if (entry_count >= kI32Limit) return range_error("sparse nnz", entry_count);
  indptr.push_back(static_cast<std::int32_t>(entry_count));
  return ok_status();
}

Status reject_sparse_missing(bool has_missing) {
  if (has_missing) {
    return TamsuError::missing_data("sparse missing values are not stored in this release");
  }
  return ok_status();
}

bool flip_column_to_minor_allele(std::span<float> column) {
  // Hard-call totals are integers: a double holds them exactly far beyond any sample
  // count, where a float would round above 2^24 and could misjudge a near tie.
  double sum = 0.0;
  for (float value : column) sum += value;
  const double n = static_cast<double>(column.size());
  // `sum` counts copies of a1 and 2n - sum counts copies of a0; the column flips only when a1 is
  // strictly more common. Example: values 2,2,1 give 5 against 1 and become 0,0,1, while values
  // 1,1 tie at 2 and stay as they are.
  if (sum <= 2.0 * n - sum) return false;
  for (float& value : column) value = 2.0f - value;
  return true;
}

void flip_values_to_minor_allele(std::span<float> column, VariantRecord& record) {
  // The alleles are swapped only together with the values, so a1 still names the counted allele.
  if (flip_column_to_minor_allele(column)) std::swap(record.a0, record.a1);
}

}  // namespace tamsu
