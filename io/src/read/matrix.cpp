/*
 * Resolves the missing values in one variant's dense values and writes variants into sample-major
 * buffers. apply_dense_missing_policy_to_variant first checks the missing-position list, then
 * raises, fills NaN, or fills the mean of the present values. The helpers in the anonymous
 * namespace rely on that check having run. write_sample_major_variant_slot scatters one variant
 * down a column of a rows-by-width buffer, and shrink_sample_major_width packs the rows tighter
 * when fewer columns are kept. The templates are instantiated for float, double and int8 outputs.
 */
#include "io/read/matrix.hpp"

#include <bit>
#include <cstring>
#include <string>

namespace tamsu {

namespace {

// These two checks let the fill write without bounds checks and let the mean walk the list with a
// single cursor.
Status validate_missing_positions(std::size_t value_count, std::span<const std::uint64_t> missing) {
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (missing[i] >= value_count) {
      return TamsuError::internal("dense missing index is outside variant values");
    }
    if (i > 0 && missing[i] <= missing[i - 1]) {
      return TamsuError::internal("dense missing indices must be sorted and unique");
    }
  }
  return ok_status();
}

// Mean of the values outside the (sorted) missing positions, summed in index order.
float mean_of_present_values(std::span<const float> values, std::span<const std::uint64_t> missing) {
  double sum = 0.0;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The cursor advances only on a match, which needs the list sorted. For example, values [1, x,
    // 3] with missing [1] give sum 4 over 2 present values, mean 2.
    if (cursor < missing.size() && missing[cursor] == i) {
      ++cursor;
      continue;
    }
    sum += values[i];
  }
  return imputed_mean(sum, values.size() - missing.size());
}

void fill_positions(std::span<float> values, std::span<const std::uint64_t> missing, float value) {
  for (std::uint64_t position : missing) values[position] = value;
}

}  // namespace

// The impute path refuses all-missing variants first, so it never passes zero here.
float imputed_mean(double sum, std::uint64_t present) {
  return static_cast<float>(sum / static_cast<double>(present));
}

float missing_nan_value() noexcept { return std::bit_cast<float>(std::uint32_t{0x7FC00000u}); }

Status apply_dense_missing_policy_to_variant(std::span<float> values,
                                             std::span<const std::uint64_t> missing,
                                             MissingDataPolicy policy) {
  // An empty list succeeds under every policy, even raise.
  if (missing.empty()) return ok_status();
  // Validation runs before any write, so a bad list leaves the values untouched.
  TAMSU_TRY(validate_missing_positions(values.size(), missing));
  switch (policy) {
    case MissingDataPolicy::raise:
      return TamsuError::missing_data("missing genotype calls are present in retained data");
    case MissingDataPolicy::nan:
      fill_positions(values, missing, missing_nan_value());
      return ok_status();
    case MissingDataPolicy::impute:
      if (missing.size() == values.size()) {
        return TamsuError::missing_data("cannot impute all-missing variant");
      }
      // The mean is computed before the fill starts, so it sees only the original present values.
      fill_positions(values, missing, mean_of_present_values(values, missing));
      return ok_status();
  }
  // Reached only for a value outside the enum's three cases.
  return TamsuError::internal("unknown missing-data policy");
}

template <OutputValue T>
Status write_sample_major_variant_slot(std::span<T> buffer, std::uint64_t rows,
                                       std::uint64_t width, std::uint64_t column,
                                       std::span<const float> values) {
  if (values.size() != rows) {
    return TamsuError::internal("variant value count " + std::to_string(values.size()) +
                                " does not match sample count " + std::to_string(rows));
  }
  std::uint64_t cells = 0;
  // Checking the product for overflow keeps the buffer-size comparison from passing on a wrapped
  // value.
  if (__builtin_mul_overflow(rows, width, &cells)) {
    return TamsuError::internal("sample-major dense matrix shape is out of range");
  }
  if (buffer.size() != cells) {
    return TamsuError::internal("sample-major dense buffer does not match declared shape");
  }
  if (column >= width) {
    return TamsuError::internal("sample-major variant index is outside row width");
  }
  // No rows: the buffer may have no storage at all, so no pointer into it is formed.
  if (rows == 0) return ok_status();
  // Cell (r, column) sits at r * width + column. For example, rows 3, width 4 and column 1 write
  // cells 1, 5 and 9.
  T* out = buffer.data() + column;
  for (std::uint64_t r = 0; r < rows; ++r) out[r * width] = stored_value<T>(values[r]);
  return ok_status();
}

template <OutputValue T>
void shrink_sample_major_width(LargeVector<T>& buffer, std::uint64_t rows,
                               std::uint64_t old_width, std::uint64_t new_width) {
  if (old_width == new_width) return;
  T* data = buffer.data();
  // Row 0 is already in place. Each destination r * new_width lies at or before its source, so
  // moving upward never overwrites an unmoved row. memmove handles the overlap within a row. For
  // example, with old width 4 and new width 3, row 1 moves from cell 4 to cell 3.
  for (std::uint64_t r = 1; r < rows; ++r) {
    std::memmove(data + r * new_width, data + r * old_width, new_width * sizeof(T));
  }
  const std::uint64_t length = rows * new_width;
  // Only ever shortens the buffer; the capacity stays.
  if (buffer.size() >= length) buffer.resize(length);
}

void shrink_sample_major_width(TypedValues& buffer, std::uint64_t rows, std::uint64_t old_width,
                               std::uint64_t new_width) {
  std::visit([&](auto& values) { shrink_sample_major_width(values, rows, old_width, new_width); },
             buffer);
}

#define TAMSU_SAMPLE_MAJOR_WRITERS(T)                                                       \
  template Status write_sample_major_variant_slot(std::span<T>, std::uint64_t, std::uint64_t, \
                                                  std::uint64_t, std::span<const float>);   \
  template void shrink_sample_major_width(LargeVector<T>&, std::uint64_t, std::uint64_t,    \
                                          std::uint64_t);
// Explicit instantiations for the three output element types.
TAMSU_SAMPLE_MAJOR_WRITERS(float)
TAMSU_SAMPLE_MAJOR_WRITERS(double)
TAMSU_SAMPLE_MAJOR_WRITERS(std::int8_t)
#undef TAMSU_SAMPLE_MAJOR_WRITERS

}  // namespace tamsu
