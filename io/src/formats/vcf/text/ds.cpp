#include "io/formats/vcf/text/ds.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "io/formats/vcf/text/plain_columns.hpp"
#include "io/formats/vcf/text/sample_columns.hpp"

namespace tamsu::vcf {

namespace {

// How many columns of other shapes the plain-column walk of a record stops at before it
// leaves the rest of the record to the general walk: a few, and one more for every
// `kPlainColumnsPerOddColumn` columns decoded.
constexpr std::size_t kOddColumnsAllowed = 2;
constexpr std::size_t kPlainColumnsPerOddColumn = 128;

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
  if (token[1] != '.' || fraction_digits == 0 || fraction_digits > ds_detail::kMaxFastFractionDigits) {
    return false;
  }
  std::uint64_t scaled = whole;
  for (std::size_t i = 2; i < size; ++i) {
    const unsigned digit = static_cast<unsigned char>(token[i]) - unsigned{'0'};
    if (digit > 9) return false;
    scaled = scaled * 10 + digit;
  }
  value = ds_detail::scale_decimal(scaled, fraction_digits);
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

namespace {

// Every selected sample missing: a record without FORMAT/DS read with absent_as_missing.
void mark_all_missing(std::size_t n, float* out, DsDecodeBuffers& buffers) {
  std::fill_n(out, n, 0.0f);
  buffers.missing.resize(n);
  for (std::size_t k = 0; k < n; ++k) buffers.missing[k] = k;
}

}  // namespace

Status decode_ds_record_into(std::string_view path, const TextVcfRecord& record,
                             std::span<const std::uint64_t> selected, float* out,
                             DsDecodeBuffers& buffers, bool absent_as_missing) {
  buffers.missing.clear();
  const std::optional<FormatKey> key = locate_format_key(record.sample_text, "DS");
  if (!key && absent_as_missing) {
    mark_all_missing(selected.size(), out, buffers);
    return ok_status();
  }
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
  // A column without its DS piece, when that counts as a missing value.
  const auto on_absent = [&](std::size_t k) {
    out[k] = 0.0f;
    buffers.missing.push_back(k);
    return true;
  };
  const std::string_view text = record.sample_text;
  const std::size_t n = selected.size();
  std::size_t done = 0;
  std::size_t start = 0;
  std::optional<FormatScanStatus> ended;
  const std::size_t format_end = text.find('\t');
  if (key->position == 1 && key->last && is_every_sample(selected) &&
      format_end != std::string_view::npos) {
    // GT:DS read for every sample: the plain columns ("0/1:0.25") are decoded a batch at
    // a time, and each column that walk stops at (another call length, a token it does
    // not take, an error) by the general walk, one column (from the tab before it; an
    // identity selection is its own prefix), until the text's last bytes, which the
    // general walk takes below.
    buffers.missing_scratch.resize(
        std::max(buffers.missing_scratch.size(), n + kPlainColumnsMissingSlack));
    start = format_end + 1;
    std::size_t odd_columns = 0;
    while (done < n) {
      const PlainColumnsScan scan = decode_plain_gt_ds_columns(
          text, done, start, n, out, buffers.missing_scratch.data());
      buffers.missing.insert(buffers.missing.end(), buffers.missing_scratch.begin(),
                             buffers.missing_scratch.begin() + static_cast<std::ptrdiff_t>(scan.missing));
      done = scan.column;
      start = scan.offset;
      if (scan.at_tail || done == n) break;
      // Where other shapes are common (haploid calls on chromosome X), the general walk
      // takes the rest of the record: each stop costs more than a column of it.
      if (++odd_columns > kOddColumnsAllowed + done / kPlainColumnsPerOddColumn) break;
      const auto on_column = [&](std::string_view token, std::size_t)
                                 __attribute__((always_inline)) { return on_token(token, done); };
      const FormatScanStatus column_status =
          absent_as_missing
              ? scan_selected_format_tokens<true>(text.substr(start - 1), 1, selected.first(1),
                                                  on_column,
                                                  [&](std::size_t) { return on_absent(done); })
              : scan_selected_format_tokens<true>(text.substr(start - 1), 1, selected.first(1),
                                                  on_column);
      if (column_status != FormatScanStatus::ok) {
        ended = column_status;
        break;
      }
      ++done;
      const std::size_t tab = text.find('\t', start);
      if (tab == std::string_view::npos) {
        // The last column: any later selected sample lies outside the record.
        ended = done < n ? FormatScanStatus::outside_record : FormatScanStatus::ok;
        break;
      }
      start = tab + 1;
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
    const auto shifted_absent = [&](std::size_t k) { return on_absent(done + k); };
    if (absent_as_missing) {
      status = key->last ? scan_selected_format_tokens<true>(rest, key->position, rest_selected,
                                                             shifted, shifted_absent)
                         : scan_selected_format_tokens<false>(rest, key->position, rest_selected,
                                                              shifted, shifted_absent);
    } else {
      status = key->last
                   ? scan_selected_format_tokens<true>(rest, key->position, rest_selected, shifted)
                   : scan_selected_format_tokens<false>(rest, key->position, rest_selected, shifted);
    }
  }
  if (status == FormatScanStatus::ok) return ok_status();
  if (status == FormatScanStatus::action_failed) return std::move(*token_error);
  return TamsuError::invalid_source(path, "vcf record " + std::string(ds_record_label(record)) +
                                              " has unsupported FORMAT/DS: " +
                                              format_scan_reason(status, "sample is missing DS value"));
}

}  // namespace tamsu::vcf
