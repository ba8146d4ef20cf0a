#include "vcf/text/ds.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "vcf/text/format.hpp"

namespace tamsu {

namespace {

constexpr std::size_t kMaxFastFractionDigits = 7;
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

// The same for a token of at most 8 bytes with eight readable bytes from its start,
// taking only values in [0, 2]: decimals of any length take one path without branches
// on the length (real files mix "0.4798" and "1.46063" at random). "d.fff" becomes
// ".dfff" (the first digit moved over the point) and then "0dfff", the decimal scaled
// to an integer. Padded in front with '0', the word's eight bytes are checked and
// combined as digits at once, which also checks the point.
inline bool parse_dosage_word(const char* token, std::size_t size, float& value) {
  // Hard-called dosages ("0", "1", "2") are most tokens of real files: skipping the
  // word work for them gains more than the mispredicted branches cost.
  if (size == 1) {
    const unsigned digit = static_cast<unsigned char>(token[0]) - unsigned{'0'};
    value = static_cast<float>(digit);
    return digit <= 2;
  }
  if (size - 2 > 6) return false;  // 2 to 8 bytes
  std::uint64_t word;
  std::memcpy(&word, token, sizeof word);
  // Swap the first two bytes, then turn the point into '0' ('.' ^ 0x1E == '0').
  word = (word & ~std::uint64_t{0xFFFF}) | ((word & 0xFF) << 8) | (((word >> 8) & 0xFF) ^ 0x1E);
  const unsigned pad = static_cast<unsigned>(8 - size) * 8;  // at most 48
  word = (word << pad) | (0x3030303030303030ULL & ((std::uint64_t{1} << pad) - 1));
  const bool all_digits = (((word & 0xF0F0F0F0F0F0F0F0ULL) |
                            (((word + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
                           0x3333333333333333ULL);
  word -= 0x3030303030303030ULL;
  word = (word * 10) + (word >> 8);
  const std::uint64_t scaled =
      (((word & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((word >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
  value = scale_decimal(scaled, size - 2);
  // Above 2 (or malformed): the full parser judges it.
  return all_digits & (value <= 2.0f);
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
  const std::optional<FormatKey> key = locate_format_key(record.sample_text, "DS");
  if (!key) return TamsuError::unsupported_representation("vcf dosage reads require FORMAT/DS values");
  const char* const limit = record.sample_text.data() + record.sample_text.size();
  std::optional<TamsuError> token_error;
  // Inlined into both walks below: a call per token would cost more than the parse.
  const auto on_token = [&](std::string_view token, std::size_t k) __attribute__((always_inline)) {
    float value = 0.0f;
    if (limit - token.data() >= 8 && parse_dosage_word(token.data(), token.size(), value))
        [[likely]] {
      out[k] = value;
      return true;
    }
    // A missing value (often a tenth of the tokens) needs no search for its end.
    if (!token.empty() && token[0] == '.' && (token.size() == 1 || token[1] == ':')) {
      out[k] = 0.0f;
      buffers.missing.push_back(k);
      return true;
    }
    // The walk to the column end hands over the rest of the column: the DS piece ends
    // at its first ":".
    token = token.substr(0, token.find(':'));
    Result<DsToken> parsed = parse_ds_token(path, ds_record_label(record), token);
    if (!parsed.ok()) {
      token_error = std::move(parsed).error();
      return false;
    }
    out[k] = parsed->value;
    if (parsed->missing) buffers.missing.push_back(k);
    return true;
  };
  const std::string_view text = record.sample_text;
  const std::size_t n = selected.size();
  std::size_t done = 0;
  std::size_t start = 0;
  std::optional<FormatScanStatus> ended;
  if (key->position == 1 && key->last && is_every_sample(selected)) {
    // GT:DS read for every sample: each column is a three-byte call, a ":" and the DS
    // piece to the column end, found from the column start alone.
    format_detail::TabScanner tabs(text);
    start = tabs.next_tab() + 1;
    while (done < n) {
      const std::size_t end = tabs.next_tab();
      const char* const column = text.data() + start;
      if (end - start < 4 || column[3] != ':' || column[0] == ':' || column[1] == ':' ||
          column[2] == ':') {
        break;
      }
      if (!on_token(std::string_view(column + 4, end - start - 4), done)) {
        return std::move(*token_error);
      }
      ++done;
      if (end == text.size()) {
        // The last column: any later selected sample lies outside the record.
        ended = done < n ? FormatScanStatus::outside_record : FormatScanStatus::ok;
        break;
      }
      start = end + 1;
    }
  }
  FormatScanStatus status = ended.value_or(FormatScanStatus::ok);
  if (!ended && done < n) {
    // The general walk, from the first column the shortcut did not take (from the tab
    // before it; an identity selection shifted by `done` is its own prefix). DS is
    // usually the last key, so its piece runs to the end of the column and no ":" is
    // searched for.
    const std::string_view rest = done == 0 ? text : text.substr(start - 1);
    const std::span<const std::uint64_t> rest_selected = done == 0 ? selected : selected.first(n - done);
    const auto shifted = [&](std::string_view token, std::size_t k) __attribute__((always_inline)) {
      return on_token(token, done + k);
    };
    status = key->last
                 ? scan_selected_format_tokens<true>(rest, key->position, rest_selected, shifted)
                 : scan_selected_format_tokens<false>(rest, key->position, rest_selected, shifted);
  }
  if (status == FormatScanStatus::ok) return ok_status();
  if (status == FormatScanStatus::action_failed) return std::move(*token_error);
  return TamsuError::invalid_source(path, "vcf record " + std::string(ds_record_label(record)) +
                                              " has unsupported FORMAT/DS: " +
                                              format_scan_reason(status, "sample is missing DS value"));
}

}  // namespace tamsu
