/*
 * Parses an unsigned 32-bit decimal digit by digit, refusing empty text, a lone "+", any non-digit
 * (so "-" too) and overflow, and reports which of these happened through `reason`.
 */
#include "core/decimal.hpp"

namespace tamsu {

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text, const char*& reason) {
  if (text.empty()) {
    reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) {
    reason = "invalid digit found in string";
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      reason = "invalid digit found in string";
      return std::nullopt;
    }
    // Checked multiply, then checked add: "4294967296" passes 429496729 * 10 = 4294967290 and then
    // overflows only when its final 6 is added.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint32_t>(c - '0'), &value)) {
      reason = "number too large to fit in target type";
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace tamsu
