/*
 * Implements the FORMAT key lookup, the float parser of the text fields and the reason texts of a
 * failed column walk. locate_format_key builds on find_format_key and counts colons to tell
 * whether the key is the last one. parse_vcf_float strips the sign itself, hands the rest to
 * std::from_chars and maps out-of-range results through overflows.
 */
#include "io/formats/vcf/text/sample_columns.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tamsu::vcf {

namespace {

// For a value outside the float range: whether it is too large (rather than too small).
bool overflows(std::string_view digits) {
  // Only called on text that from_chars consumed whole. With an exponent, the value is too large
  // unless the exponent is negative: "1e50" overflows, "1e-50" underflows to zero.
  const std::size_t exponent = digits.find_first_of("eE");
  if (exponent != std::string_view::npos) {
    return exponent + 1 >= digits.size() || digits[exponent + 1] != '-';
  }
  // Without an exponent, a nonzero digit before the point means too large. "0.000…1" with enough
  // zeros is too small.
  const std::string_view integer = digits.substr(0, digits.find('.'));
  return integer.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

std::optional<std::size_t> find_format_key(std::string_view sample_text, std::string_view key) {
  const std::size_t tab = sample_text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view format = sample_text.substr(0, tab);
  std::size_t position = 0;
  while (true) {
    const std::size_t colon = format.find(':');
    // With no colon left, substr takes the whole remainder, so the last key is compared before
    // giving up. For "GT:DS" and key "DS", the second pass matches and returns 1.
    if (format.substr(0, colon) == key) return position;
    if (colon == std::string_view::npos) return std::nullopt;
    format.remove_prefix(colon + 1);
    ++position;
  }
}

std::optional<FormatKey> locate_format_key(std::string_view sample_text, std::string_view key) {
  const std::optional<std::size_t> position = find_format_key(sample_text, key);
  if (!position) return std::nullopt;
  const std::string_view format = sample_text.substr(0, sample_text.find('\t'));
  std::size_t colons = 0;
  for (const char c : format) colons += c == ':';
  // The key is last when its position equals the colon count: in "GT:DS" (one colon), DS at 1 is
  // last.
  return FormatKey{*position, *position == colons};
}

bool parse_vcf_float(std::string_view text, float& value) {
  bool negative = false;
  std::string_view digits = text;
  // The sign is handled here because from_chars takes '-' but not '+'.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Rejects a bare sign and a second sign, such as "+-1".
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
  const char* end = digits.data() + digits.size();
  float parsed = 0.0f;
  const auto [ptr, ec] = std::from_chars(digits.data(), end, parsed, std::chars_format::general);
  // Trailing bytes reject the token, so "1.5x" fails rather than reading 1.5.
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `parsed` unchanged on out_of_range, so the result is set here.
    parsed = overflows(digits) ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc()) {
    return false;
  }
  value = negative ? -parsed : parsed;
  return true;
}

const char* format_scan_reason(FormatScanStatus status, const char* missing_subfield_reason) {
  switch (status) {
    case FormatScanStatus::outside_record: return "selected sample index is outside the record";
    case FormatScanStatus::missing_subfield: return missing_subfield_reason;
    case FormatScanStatus::no_sample_columns: return "record has FORMAT but no sample columns";
    case FormatScanStatus::ok:
    case FormatScanStatus::action_failed: break;
  }
  // ok and action_failed have no reason text and give "".
  return "";
}

}  // namespace tamsu::vcf
