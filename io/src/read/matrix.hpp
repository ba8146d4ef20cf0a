// Dense matrix assembly: the missing-data policy and the sample-major column writes.
//
// These are the only place where missing values are resolved, so every reader and
// entry point gives identical values for identical input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/values.hpp"

namespace tamsu {

enum class MissingDataPolicy : std::uint8_t { raise = 0, nan = 1, impute = 2 };

// The quiet NaN written for missing values under the nan policy (bits 0x7FC00000).
float missing_nan_value() noexcept;

// The mean of `present` values whose total is `sum`, as stored for imputed calls. The
// total is kept in double precision, so hard-call means are exact whatever the sample
// count and both the value-by-value and the counting paths give the same float.
float imputed_mean(double sum, std::uint64_t present);

// Resolves the missing positions (strictly increasing, each below values.size()) of
// one variant in place. An invalid position list never changes the values.
Status apply_dense_missing_policy_to_variant(std::span<float> values,
                                             std::span<const std::uint64_t> missing,
                                             MissingDataPolicy policy);

// Copies one variant's values, in the buffer's type, into column `column` of a
// rows x width sample-major buffer.
template <OutputValue T>
Status write_sample_major_variant_slot(std::span<T> buffer, std::uint64_t rows,
                                       std::uint64_t width, std::uint64_t column,
                                       std::span<const float> values);
// The float32 form, which takes any contiguous float buffer.
inline Status write_sample_major_variant_slot(std::span<float> buffer, std::uint64_t rows,
                                              std::uint64_t width, std::uint64_t column,
                                              std::span<const float> values) {
  return write_sample_major_variant_slot<float>(buffer, rows, width, column, values);
}

// Compacts a sample-major buffer from old_width to new_width (<= old_width) columns
// in place and shortens it; the capacity is kept.
template <OutputValue T>
void shrink_sample_major_width(LargeVector<T>& buffer, std::uint64_t rows,
                               std::uint64_t old_width, std::uint64_t new_width);
void shrink_sample_major_width(TypedValues& buffer, std::uint64_t rows, std::uint64_t old_width,
                               std::uint64_t new_width);

}  // namespace tamsu
