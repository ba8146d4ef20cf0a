// The FORMAT and sample columns of a text record: finding a FORMAT key, walking the
// selected sample columns to one key's subfield, and the number parser of the text
// fields.
//
// The walk only splits the columns it needs: unselected columns are skipped with one
// tab search, and the walk stops after the last selected sample.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace tamsu {

// The position of `key` among the ":"-separated FORMAT keys (exact match), or none when
// the key or the FORMAT column is absent. `sample_text` is FORMAT, a tab, then the
// sample columns; without that tab the key counts as absent.
std::optional<std::size_t> find_format_key(std::string_view sample_text, std::string_view key);

// A 32-bit float in decimal or exponent form with an optional sign, or inf, infinity or
// nan in any letter case. Out-of-range values become infinity or zero.
bool parse_vcf_float(std::string_view text, float& value);

enum class FormatScanStatus : std::uint8_t {
  ok = 0,
  outside_record = 1,      // "selected sample index is outside the record"
  missing_subfield = 2,    // "sample is missing GT value" / "sample is missing DS value"
  no_sample_columns = 3,   // "record has FORMAT but no sample columns"
  action_failed = 4,       // the token action refused a token
};

// The reason text of a failed walk; `missing_subfield_reason` names the key.
const char* format_scan_reason(FormatScanStatus status, const char* missing_subfield_reason);

// Visits, for each selected column (ascending source indices), the `key_position`-th
// ":"-separated piece of that column. `on_token(token, k)` is called with the k-th
// selected sample's token and returns false to stop the walk with action_failed.
template <class OnToken>
FormatScanStatus scan_selected_format_tokens(std::string_view sample_text,
                                             std::size_t key_position,
                                             std::span<const std::uint64_t> selected,
                                             OnToken&& on_token) {
  if (selected.empty()) return FormatScanStatus::ok;
  const char* p = static_cast<const char*>(std::memchr(sample_text.data(), '\t', sample_text.size()));
  if (p == nullptr) return FormatScanStatus::no_sample_columns;
  const char* const end = sample_text.data() + sample_text.size();
  ++p;  // start of column 0
  std::uint64_t column = 0;
  bool at_column_start = true;  // false once p sits inside `column` after its token
  for (std::size_t k = 0; k < selected.size(); ++k) {
    const std::uint64_t target = selected[k];
    while (column < target || !at_column_start) {
      const void* tab = std::memchr(p, '\t', static_cast<std::size_t>(end - p));
      if (tab == nullptr) return FormatScanStatus::outside_record;
      p = static_cast<const char*>(tab) + 1;
      ++column;
      at_column_start = true;
    }
    for (std::size_t skip = 0; skip < key_position; ++skip) {
      while (p < end && *p != ':' && *p != '\t') ++p;
      if (p == end || *p == '\t') return FormatScanStatus::missing_subfield;
      ++p;
    }
    const char* q = p;
    while (q < end && *q != ':' && *q != '\t') ++q;
    if (!on_token(std::string_view(p, static_cast<std::size_t>(q - p)), k)) {
      return FormatScanStatus::action_failed;
    }
    if (q < end && *q == '\t') {
      p = q + 1;
      ++column;
    } else {
      p = q;
      at_column_start = false;
    }
  }
  return FormatScanStatus::ok;
}

}  // namespace tamsu
