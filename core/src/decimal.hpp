// Decimal integer parsing shared by the filter language and the text formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsu {

// Parses an unsigned 32-bit decimal with an optional leading "+". On failure returns
// nullopt and sets `reason` to the integer parser's wording ("cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit in
// target type").
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text, const char*& reason);

}  // namespace tamsu
