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
#include <type_traits>

#include "core/platform.hpp"

#if TAMSU_X86_SIMD
#include <emmintrin.h>
#endif

namespace tamsu::vcf {

// The position of `key` among the ":"-separated FORMAT keys (exact match), or none when
// the key or the FORMAT column is absent. `sample_text` is FORMAT, a tab, then the
// sample columns; without that tab the key counts as absent.
std::optional<std::size_t> find_format_key(std::string_view sample_text, std::string_view key);

struct FormatKey {
  std::size_t position = 0;
  bool last = false;  // no FORMAT key follows it
};
// find_format_key, also telling whether the key is the last one.
std::optional<FormatKey> locate_format_key(std::string_view sample_text, std::string_view key);

// A 32-bit float in decimal or exponent form with an optional sign, or inf, infinity or
// nan in any letter case. Out-of-range values become infinity or zero.
bool parse_vcf_float(std::string_view text, float& value);

// Every sample, in order: a selection that is the identity (its indices strictly
// increase from 0), which the decoders' shortcuts for whole records need.
inline bool is_every_sample(std::span<const std::uint64_t> selected) {
  return !selected.empty() && selected.back() + 1 == selected.size();
}

enum class FormatScanStatus : std::uint8_t {
  ok = 0,
  outside_record = 1,      // "selected sample index is outside the record"
  missing_subfield = 2,    // "sample is missing GT value" / "sample is missing DS value"
  no_sample_columns = 3,   // "record has FORMAT but no sample columns"
  action_failed = 4,       // the token action refused a token
};

// The reason text of a failed walk; `missing_subfield_reason` names the key.
const char* format_scan_reason(FormatScanStatus status, const char* missing_subfield_reason);

namespace format_detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// High bit set in exactly the bytes of `word` equal to `byte`.
inline std::uint64_t bytes_equal(std::uint64_t word, std::uint64_t byte) {
  const std::uint64_t x = word ^ (kOnes * byte);
  return ~(((x & kLows) + kLows) | x | kLows);
}

// One bit per tab among the 64 bytes at `p` (all readable).
inline std::uint64_t tab_mask_64(const char* p) {
#if TAMSU_X86_SIMD
  // SSE2 is part of every x86-64 processor.
  const __m128i tab = _mm_set1_epi8('\t');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, tab)));
    mask |= std::uint64_t{bits} << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 8; ++i) {
    // Gather the high bit of each matching byte into one bit per byte.
    const std::uint64_t hits = bytes_equal(load_word(p + 8 * i), '\t') >> 7;
    mask |= ((hits * 0x0102040810204080ULL) >> 56) << (8 * i);
  }
  return mask;
#endif
}

// The tabs of a sample text, found 64 bytes at a time, so that walking the columns costs
// a few instructions per column and no column waits for the search in the one before.
class TabScanner {
 public:
  explicit TabScanner(std::string_view text)
      : data_(text.data()), size_(text.size()), block_(0), mask_(block_mask(0)) {}

  // The offset of the next tab, or the text size when none is left.
  std::size_t next_tab() {
    while (mask_ == 0) {
      block_ += 64;
      if (block_ >= size_) return size_;
      mask_ = block_mask(block_);
    }
    const std::size_t offset = block_ + static_cast<std::size_t>(__builtin_ctzll(mask_));
    mask_ &= mask_ - 1;
    return offset;
  }

 private:
  std::uint64_t block_mask(std::size_t block) const {
    if (block >= size_) return 0;
    if (size_ - block >= 64) return tab_mask_64(data_ + block);
    char tail[64] = {};
    std::memcpy(tail, data_ + block, size_ - block);
    return tab_mask_64(tail);
  }

  const char* data_;
  std::size_t size_;
  std::size_t block_;
  std::uint64_t mask_;
};

// The first ":" in [p, end), or `end`; `limit` is the end of the readable text, so a
// short piece is searched with one word load.
inline const char* find_colon(const char* p, const char* end, const char* limit) {
  while (limit - p >= 8) {
    const std::size_t length = static_cast<std::size_t>(end - p);
    std::uint64_t hits = bytes_equal(load_word(p), ':');
    if (length < 8) hits &= (std::uint64_t{1} << (8 * length)) - 1;
    if (hits != 0) return p + (__builtin_ctzll(hits) >> 3);
    if (length <= 8) return end;
    p += 8;
  }
  while (p < end && *p != ':') ++p;
  return p;
}

// The end of the piece at `p`: most pieces are three bytes (a diploid GT) that end the
// column or are followed by ":", which needs no search.
inline const char* find_piece_end(const char* p, const char* end, const char* limit) {
  const std::size_t length = static_cast<std::size_t>(end - p);
  if ((length == 3 || (length > 3 && p[3] == ':')) && p[0] != ':' && p[1] != ':' && p[2] != ':') {
    return p + 3;
  }
  return find_colon(p, end, limit);
}

}  // namespace format_detail

// The walk's answer to a column that ends before the key's piece: missing_subfield.
struct RefuseAbsentPiece {};

// Visits, for each selected column (ascending source indices), the `key_position`-th
// ":"-separated piece of that column. `on_token(token, k)` is called with the k-th
// selected sample's token and returns false to stop the walk with action_failed.
// A column that ends before the piece (trailing keys dropped) stops the walk with
// missing_subfield, or, given `on_absent`, is handed to `on_absent(k)` (false stops the
// walk with action_failed).
//
// With `ToColumnEnd` (for the last FORMAT key) the token is the rest of the column, so
// that no ":" is searched for; a well-formed column has no further piece, and a caller
// that meets a token it cannot take cuts it at its first ":" to get the exact piece.
template <bool ToColumnEnd = false, class OnToken, class OnAbsent = RefuseAbsentPiece>
FormatScanStatus scan_selected_format_tokens(std::string_view sample_text,
                                             std::size_t key_position,
                                             std::span<const std::uint64_t> selected,
                                             OnToken&& on_token, OnAbsent&& on_absent = {}) {
  using format_detail::find_piece_end;
  if (selected.empty()) return FormatScanStatus::ok;
  const std::size_t size = sample_text.size();
  const char* const text = sample_text.data();
  format_detail::TabScanner tabs(sample_text);
  std::size_t column_start = tabs.next_tab();  // the tab after FORMAT
  if (column_start == size) return FormatScanStatus::no_sample_columns;
  ++column_start;
  std::uint64_t column = 0;
  for (std::size_t k = 0; k < selected.size(); ++k) {
    for (const std::uint64_t target = selected[k]; column < target; ++column) {
      const std::size_t tab = tabs.next_tab();
      if (tab == size) return FormatScanStatus::outside_record;
      column_start = tab + 1;
    }
    const std::size_t column_end = tabs.next_tab();
    const char* const end = text + column_end;
    const char* piece = text + column_start;
    bool absent = false;
    for (std::size_t skip = 0; skip < key_position; ++skip) {
      const char* colon = find_piece_end(piece, end, text + size);
      if (colon == end) {
        if constexpr (std::is_same_v<std::remove_cvref_t<OnAbsent>, RefuseAbsentPiece>) {
          return FormatScanStatus::missing_subfield;
        }
        absent = true;
        break;
      }
      piece = colon + 1;
    }
    if (absent) {
      if constexpr (!std::is_same_v<std::remove_cvref_t<OnAbsent>, RefuseAbsentPiece>) {
        if (!on_absent(k)) return FormatScanStatus::action_failed;
      }
    } else {
      // The three-byte guess suits a GT; later keys (DS) vary in length, so they are
      // searched directly rather than guessed.
      const char* piece_end = ToColumnEnd         ? end
                              : key_position == 0 ? find_piece_end(piece, end, text + size)
                                                  : format_detail::find_colon(piece, end, text + size);
      if (!on_token(std::string_view(piece, static_cast<std::size_t>(piece_end - piece)), k)) {
        return FormatScanStatus::action_failed;
      }
    }
    if (column_end == size) {
      // The last column: any later selected sample lies outside the record.
      if (k + 1 < selected.size()) return FormatScanStatus::outside_record;
      break;
    }
    column_start = column_end + 1;
    ++column;
  }
  return FormatScanStatus::ok;
}

}  // namespace tamsu::vcf
