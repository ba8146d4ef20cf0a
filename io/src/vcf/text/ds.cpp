#include "vcf/text/ds.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "vcf/text/format.hpp"

namespace tamsu {

namespace {

constexpr std::size_t kMaxFastFractionDigits = 7;
constexpr double kPowersOfTen[kMaxFastFractionDigits + 1] = {1e0, 1e1, 1e2, 1e3,
                                                             1e4, 1e5, 1e6, 1e7};
constexpr double kInversePowersOfTen[kMaxFastFractionDigits + 1] = {1e0,  1e-1, 1e-2, 1e-3,
                                                                    1e-4, 1e-5, 1e-6, 1e-7};

// The float nearest to scaled / 10^digits. A decimal of at most 7 fraction digits is
// never closer than 2^-47 (relative) to a float rounding midpoint, and the double
// product is within 2^-52 of it, so rounding the product to float gives the same float
// as a correctly rounding parser.
inline float scale_decimal(std::uint64_t scaled, std::size_t digits) {
  return static_cast<float>(static_cast<double>(scaled) * kInversePowersOfTen[digits]);
}

// "d" or "d.ddddddd" (at most 7 fraction digits).
inline bool parse_short_decimal(std::string_view token, float& value) {
  const std::size_t size = token.size();
  if (size == 0) return false;
  const unsigned whole = static_cast<unsigned char>(token[0]) - unsigned{'0'};
  if (whole > 9) return false;
  if (size == 1) {
    value = static_cast<float>(whole);
    return true;
  }
  const std::size_t fraction_digits = size - 2;
  if (token[1] != '.' || fraction_digits == 0 || fraction_digits > kMaxFastFractionDigits) {
    return false;
  }
  std::uint64_t scaled = whole;
  for (std::size_t i = 2; i < size; ++i) {
    const unsigned digit = static_cast<unsigned char>(token[i]) - unsigned{'0'};
    if (digit > 9) return false;
    scaled = scaled * 10 + digit;
  }
  value = scale_decimal(scaled, fraction_digits);
  return true;
}

// The same for a token with at least ten readable bytes from its start: integers and
// decimals take one path without branches on the token's length (real files mix "0"
// and "1.4606" at random), and the fraction digits are checked and combined eight at a
// time.
inline bool parse_short_decimal_wide(std::string_view token, const char* limit, float& value) {
  const std::size_t size = token.size();
  if (limit - token.data() < 10 || size > 2 + kMaxFastFractionDigits) {
    return parse_short_decimal(token, value);
  }
  const unsigned whole = static_cast<unsigned char>(token[0]) - unsigned{'0'};
  const bool is_integer = size == 1;
  const bool is_decimal = size >= 3 && token[1] == '.';
  const std::size_t digits = is_decimal ? size - 2 : 0;
  std::uint64_t word;
  std::memcpy(&word, token.data() + 2, sizeof word);
  // Keep the fraction digits in the high bytes and fill the low bytes with '0': the
  // eight-digit number then equals the fraction (0 for an integer).
  const unsigned pad = static_cast<unsigned>(8 - digits) * 8;
  const std::uint64_t kept = digits == 0 ? 0 : word << (pad & 63);
  const std::uint64_t fill = ~std::uint64_t{0} >> ((64 - pad) & 63);
  word = kept | (0x3030303030303030ULL & (pad == 0 ? 0 : fill));
  const bool all_digits = (((word & 0xF0F0F0F0F0F0F0F0ULL) |
                            (((word + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
                           0x3333333333333333ULL);
  if (!((is_integer | is_decimal) & all_digits & (whole <= 9))) return false;
  word -= 0x3030303030303030ULL;
  word = (word * 10) + (word >> 8);
  const std::uint64_t fraction =
      (((word & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((word >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
  value = scale_decimal(whole * static_cast<std::uint64_t>(kPowersOfTen[digits]) + fraction, digits);
  return true;
}

inline bool is_valid_dosage(float value) { return value >= 0.0f && value <= 2.0f; }

std::string display_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[128];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string_view ds_record_label(const TextVcfRecord& record) {
  if (record.id == ".") return record.id;
  return record.id.substr(0, record.id.find(';'));
}

Result<DsToken> parse_ds_token(std::string_view path, std::string_view label,
                               std::string_view token) {
  if (token == ".") return DsToken{0.0f, true};
  const auto fail = [&](const std::string& detail) {
    return TamsuError::invalid_source(path, "vcf record " + std::string(label) + detail);
  };
  if (token.find(',') != std::string_view::npos) {
    return fail(" has FORMAT/DS with multiple values for a sample; expected one");
  }
  if (!is_valid_utf8(token)) {
    return fail(" has non-UTF8 FORMAT/DS value: " + display_path_lossy(token));
  }
  float value = 0.0f;
  if (!parse_short_decimal(token, value) && !parse_vcf_float(token, value)) {
    const char* detail =
        token.empty() ? "cannot parse float from empty string" : "invalid float literal";
    return fail(" has invalid FORMAT/DS value " + std::string(token) + ": " + detail);
  }
  if (!is_valid_dosage(value)) {
    return fail(" has invalid FORMAT/DS value " + display_float(value) +
                "; expected finite value in [0, 2]");
  }
  return DsToken{value, false};
}

Status decode_ds_record(std::string_view path, const TextVcfRecord& record,
                        std::span<const std::uint64_t> selected, DsDecodeBuffers& buffers) {
  buffers.values.resize(selected.size());
  return decode_ds_record_into(path, record, selected, buffers.values.data(), buffers);
}

Status decode_ds_record_into(std::string_view path, const TextVcfRecord& record,
                             std::span<const std::uint64_t> selected, float* out,
                             DsDecodeBuffers& buffers) {
  buffers.missing.clear();
  const std::optional<std::size_t> key = find_format_key(record.sample_text, "DS");
  if (!key) return TamsuError::unsupported_representation("vcf dosage reads require FORMAT/DS values");
  const char* const limit = record.sample_text.data() + record.sample_text.size();
  std::optional<TamsuError> token_error;
  const FormatScanStatus status = scan_selected_format_tokens(
      record.sample_text, *key, selected, [&](std::string_view token, std::size_t k) {
        float value = 0.0f;
        if (parse_short_decimal_wide(token, limit, value) && is_valid_dosage(value)) [[likely]] {
          out[k] = value;
          return true;
        }
        if (token.size() == 1 && token[0] == '.') {
          out[k] = 0.0f;
          buffers.missing.push_back(k);
          return true;
        }
        Result<DsToken> parsed = parse_ds_token(path, ds_record_label(record), token);
        if (!parsed.ok()) {
          token_error = std::move(parsed).error();
          return false;
        }
        out[k] = parsed->value;
        if (parsed->missing) buffers.missing.push_back(k);
        return true;
      });
  if (status == FormatScanStatus::ok) return ok_status();
  if (status == FormatScanStatus::action_failed) return std::move(*token_error);
  return TamsuError::invalid_source(path, "vcf record " + std::string(ds_record_label(record)) +
                                              " has unsupported FORMAT/DS: " +
                                              format_scan_reason(status, "sample is missing DS value"));
}

}  // namespace tamsu
