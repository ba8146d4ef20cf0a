/*
 * Makes, identifies and measures the typed value buffers a read fills. The buffer's alternative
 * stands for the dtype, so the dtype is recovered from which vector the variant holds, and the
 * size comes from whichever vector that is.
 */
#include "core/values.hpp"

namespace tamsu {

TypedValues empty_typed_values(OutputDtype dtype) {
  switch (dtype) {
    case OutputDtype::float64: return LargeVector<double>();
    case OutputDtype::int8: return LargeVector<std::int8_t>();
    // float32 leaves the switch and takes the shared return below, which also catches any value
    // outside the enum.
    case OutputDtype::float32: break;
  }
  return LargeVector<float>();
}

OutputDtype typed_values_dtype(const TypedValues& values) {
  if (std::holds_alternative<LargeVector<double>>(values)) return OutputDtype::float64;
  if (std::holds_alternative<LargeVector<std::int8_t>>(values)) return OutputDtype::int8;
  // Anything that is neither double nor int8 can only be the float alternative.
  return OutputDtype::float32;
}

std::size_t typed_values_size(const TypedValues& values) {
  return std::visit([](const auto& buffer) { return buffer.size(); }, values);
}

}  // namespace tamsu
