// The element type of a read's value array, and the values in that type.
//
// Decoders produce float32 values (missing as NaN once the policy has run). A read asks
// for float32 (the default), float64 (the same values widened, so equal exactly) or
// int8 (hard calls and haplotypes: 0, 1, 2, with missing as -127). The outputs write
// each value in the read's type as they store it: the result is never a float32 matrix
// converted afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "core/large_buffer.hpp"

namespace tamsu {

enum class OutputDtype : std::uint8_t { float32 = 0, float64 = 1, int8 = 2 };

// A missing value in an int8 array.
inline constexpr std::int8_t kInt8Missing = -127;

// Values in one of the output types; the alternative is chosen once per read.
using TypedValues =
    std::variant<LargeVector<float>, LargeVector<double>, LargeVector<std::int8_t>>;

template <class T>
concept OutputValue =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::int8_t>;

// An empty buffer of `dtype`.
TypedValues empty_typed_values(OutputDtype dtype);
OutputDtype typed_values_dtype(const TypedValues& values);
std::size_t typed_values_size(const TypedValues& values);

// One decoded value in the output type (NaN -> -127 in int8).
template <OutputValue T>
inline T stored_value(float value) {
  if constexpr (std::is_same_v<T, std::int8_t>) {
    return value != value ? kInt8Missing : static_cast<std::int8_t>(value);
  } else {
    return static_cast<T>(value);
  }
}

// `values` in the output type into `out` (room for values.size()).
template <OutputValue T>
inline void store_values(std::span<const float> values, T* out) {
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = stored_value<T>(values[i]);
}

}  // namespace tamsu
