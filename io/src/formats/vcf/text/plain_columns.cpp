#include "io/formats/vcf/text/plain_columns.hpp"

#include <algorithm>

#include "core/platform.hpp"
#include "io/formats/vcf/text/sample_columns.hpp"

#if TAMSU_X86_SIMD
#include <immintrin.h>
#endif

namespace tamsu::vcf {

namespace {

using format_detail::load_word;
using format_detail::tab_mask_64;

// The tabs of a text from a column start on, 64 bytes at a time (`Mask` finds them in
// 64 readable bytes), stopping before the text's last `kPlainColumnsTail` bytes.
template <std::uint64_t (*Mask)(const char*)>
class ColumnEnds {
 public:
  ColumnEnds(std::string_view text, std::size_t offset)
      : data_(text.data()),
        last_block_(text.size() - kPlainColumnsTail),
        block_(offset),
        tabs_(Mask(data_ + offset)) {}

  // The next tab, or false when the search reached the text's last bytes. Inlined into
  // each walk, so that a vector `Mask` is inlined into the vector walk.
  [[gnu::always_inline]] bool next(std::size_t& end) {
    while (tabs_ == 0) {
      block_ += 64;
      if (block_ > last_block_) return false;
      tabs_ = Mask(data_ + block_);
    }
    end = block_ + static_cast<std::size_t>(__builtin_ctzll(tabs_));
    tabs_ &= tabs_ - 1;
    return true;
  }

 private:
  const char* data_;
  std::size_t last_block_;
  std::size_t block_;
  std::uint64_t tabs_;
};

// Whether a walk from `offset` has room for its first tab search.
bool fits_column_walk(std::string_view text, std::size_t offset) {
  return text.size() >= kPlainColumnsTail && offset <= text.size() - kPlainColumnsTail;
}

}  // namespace

namespace ds_detail {

PlainColumnsScan decode_plain_gt_ds_columns_scalar(std::string_view text, std::size_t column,
                                                   std::size_t offset, std::size_t columns,
                                                   float* out, std::uint64_t* missing) {
  if (!fits_column_walk(text, offset)) return {column, offset, 0, true};
  ColumnEnds<tab_mask_64> ends(text, offset);
  std::size_t missing_count = 0;
  while (column < columns) {
    std::size_t end = 0;
    if (!ends.next(end)) return {column, offset, missing_count, true};
    const char* const call = text.data() + offset;
    if (end - offset < 5 || call[3] != ':' || call[0] == ':' || call[1] == ':' || call[2] == ':') {
      break;
    }
    const std::size_t size = end - offset - 4;
    float value = 0.0f;
    if (parse_dosage_word(call + 4, size, value)) {
      out[column] = value;
    } else if (size == 1 && call[4] == '.') {
      out[column] = 0.0f;
      missing[missing_count++] = column;
    } else {
      break;
    }
    ++column;
    offset = end + 1;
  }
  return {column, offset, missing_count, false};
}

}  // namespace ds_detail

#if TAMSU_X86_SIMD

namespace {

// Columns gathered from the text before their tokens are parsed four at a time: the tab
// walk is serial, the parse is not.
constexpr std::size_t kBatchColumns = 256;
constexpr std::size_t kFirstBatchColumns = 16;

struct ColumnBatch {
  alignas(32) std::uint64_t words[kBatchColumns];  // 8 bytes from the DS piece's start
  alignas(32) std::uint32_t calls[kBatchColumns];  // the column's first 4 bytes
  // The columns' first bytes in the text, and the next column's after the last: a DS
  // piece's length is the distance to the next start less 5 (the call, ":" and a tab).
  alignas(32) std::uint64_t starts[kBatchColumns + 8];
};

__attribute__((target("avx2"))) inline std::uint64_t tab_mask_64_avx2(const char* p) {
  const __m256i tab = _mm256_set1_epi8('\t');
  const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), tab)));
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), tab)));
  return (std::uint64_t{high} << 32) | low;
}

using ColumnEndsAvx2 = ColumnEnds<tab_mask_64_avx2>;

// Gathers up to `wanted` columns (with the DS pieces' words when `DsWords`); false in
// `more` when the text's last bytes were reached.
template <bool DsWords>
__attribute__((target("avx2"))) std::size_t gather_columns(std::string_view text,
                                                           ColumnEndsAvx2& ends,
                                                           std::size_t& offset, std::size_t wanted,
                                                           ColumnBatch& batch, bool& more) {
  const char* const data = text.data();
  more = true;
  std::size_t filled = 0;
  for (; filled < wanted; ++filled) {
    std::size_t end = 0;
    if (!ends.next(end)) {
      more = false;
      break;
    }
    std::uint32_t call;
    std::memcpy(&call, data + offset, sizeof call);
    batch.starts[filled] = offset;
    if constexpr (DsWords) batch.words[filled] = load_word(data + offset + 4);
    batch.calls[filled] = call;
    offset = end + 1;
  }
  batch.starts[filled] = offset;
  // The last group of eight is completed with plain columns ("0/0:0") that are never
  // stored.
  for (std::size_t pad = filled; pad % 8 != 0; ++pad) {
    batch.words[pad] = '0';
    std::memcpy(&batch.calls[pad], "0/0:", 4);
    batch.starts[pad + 1] = batch.starts[pad] + 6;
  }
  return filled;
}

// The lanes whose bits a 4-bit mask sets, in order (zero after them), and their count.
alignas(32) constexpr std::uint64_t kSetLanes[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0},
    {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
    {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
    {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};
inline unsigned count_set_lanes(unsigned mask) {
  return (0x4332322132212110ULL >> (mask * 4)) & 0xF;
}

// Appends `first` plus each lane of a 4-bit mask to a list, writing four entries past its
// end at once.
__attribute__((target("avx2"), always_inline)) inline void append_set_lanes(
    unsigned mask, std::size_t first, std::uint64_t* list, std::size_t& count) {
  const __m256i set_lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSetLanes[mask]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(list + count),
                      _mm256_add_epi64(set_lanes, _mm256_set1_epi64x(static_cast<long long>(first))));
  count += count_set_lanes(mask);
}

// The low halves of four 64-bit lanes as four 32-bit lanes.
__attribute__((target("avx2"), always_inline)) inline __m128i narrow_lanes(__m256i lanes) {
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// Parses `count` gathered columns, four at a time, as `parse_dosage_word` does one: the
// token "d.fff" is turned into the digits "0dfff" right-aligned in its 8 bytes (a single
// digit "d" is read as "d."), checked as digits, combined into the scaled integer and
// divided by its power of ten, which is exact in float for up to 6 fraction digits, so
// the correctly rounded division gives the nearest float. Returns the columns accepted:
// `count`, or the index of the first column to leave to the general walk.
__attribute__((target("avx2"))) std::size_t parse_column_batch_avx2(
    const ColumnBatch& batch, std::size_t count, std::size_t first_column, float* out,
    std::uint64_t* missing, std::size_t& missing_count) {
  const __m256i swap_first_two = _mm256_setr_epi8(1, 0, 2, 3, 4, 5, 6, 7, 9, 8, 10, 11, 12, 13, 14, 15,
                                                  1, 0, 2, 3, 4, 5, 6, 7, 9, 8, 10, 11, 12, 13, 14, 15);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i five = _mm256_set1_epi64x(5);
  const __m256i eight = _mm256_set1_epi64x(8);
  const __m256i low_byte = _mm256_set1_epi64x(0xFF);
  const __m256i point = _mm256_set1_epi64x('.');
  const __m256i zero_digit = _mm256_set1_epi64x('0');
  const __m256i all_bits = _mm256_set1_epi64x(-1);
  const __m256i zero_digits = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  const __m256i pairs = _mm256_set1_epi16(0x010A);       // byte pairs: first x 10 + second
  const __m256i quads = _mm256_set1_epi32(0x00010064);   // 16-bit pairs: first x 100 + second
  const __m256i ten_thousand = _mm256_set1_epi64x(10000);
  const __m256 powers_of_ten = _mm256_setr_ps(1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f);
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i colon_last = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i two32 = _mm_set1_epi32(2);
  const __m128i seven32 = _mm_set1_epi32(7);
  const __m128 two = _mm_set1_ps(2.0f);

  for (std::size_t i = 0; i < count; i += 4) {
    const __m256i word = _mm256_load_si256(reinterpret_cast<const __m256i*>(batch.words + i));
    // A column under five bytes makes a negative size, which the parse refuses.
    const __m256i size = _mm256_sub_epi64(
        _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(batch.starts + i + 1)),
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(batch.starts + i))),
        five);
    const __m256i single = _mm256_cmpeq_epi64(size, one);
    const __m256i width = _mm256_sub_epi64(size, single);  // "d" counts as "d."
    const __m256i width_ok =
        _mm256_andnot_si256(_mm256_cmpgt_epi64(width, eight), _mm256_cmpgt_epi64(width, one));
    __m256i digits = _mm256_shuffle_epi8(word, swap_first_two);
    const __m256i point_ok =
        _mm256_or_si256(single, _mm256_cmpeq_epi64(_mm256_and_si256(digits, low_byte), point));
    digits = _mm256_or_si256(_mm256_andnot_si256(low_byte, digits), zero_digit);
    // Right-align the token's digits (shifting out the bytes after it) and fill the
    // front with '0'. A width over 8 shifts everything out; it is refused anyway.
    const __m256i pad = _mm256_slli_epi64(_mm256_sub_epi64(eight, width), 3);
    digits = _mm256_or_si256(_mm256_sllv_epi64(digits, pad),
                             _mm256_andnot_si256(_mm256_sllv_epi64(all_bits, pad), zero_digits));
    digits = _mm256_sub_epi8(digits, zero_digits);
    const __m256i digits_ok = _mm256_cmpeq_epi64(
        _mm256_cmpeq_epi8(_mm256_min_epu8(digits, nine), digits), all_bits);
    __m256i scaled = _mm256_madd_epi16(_mm256_maddubs_epi16(digits, pairs), quads);
    scaled = _mm256_add_epi64(_mm256_mul_epu32(scaled, ten_thousand), _mm256_srli_epi64(scaled, 32));
    const __m256i parsed_ok = _mm256_and_si256(width_ok, _mm256_and_si256(point_ok, digits_ok));
    const __m256i is_missing =
        _mm256_and_si256(single, _mm256_cmpeq_epi64(_mm256_and_si256(word, low_byte), point));

    // From here one 32-bit lane per column.
    // Widths outside 2..8 (refused) read some power of ten.
    const __m128i fraction_digits = _mm_min_epu32(_mm_sub_epi32(narrow_lanes(width), two32), seven32);
    const __m128 power = _mm256_castps256_ps128(
        _mm256_permutevar8x32_ps(powers_of_ten, _mm256_zextsi128_si256(fraction_digits)));
    __m128 value = _mm_div_ps(_mm_cvtepi32_ps(narrow_lanes(scaled)), power);
    const __m128i missing32 = narrow_lanes(is_missing);
    const __m128i call = _mm_load_si128(reinterpret_cast<const __m128i*>(batch.calls + i));
    const __m128i call_ok = _mm_cmpeq_epi32(_mm_cmpeq_epi8(call, colon), colon_last);
    const __m128i value_ok =
        _mm_and_si128(narrow_lanes(parsed_ok), _mm_castps_si128(_mm_cmple_ps(value, two)));
    const __m128i good = _mm_and_si128(call_ok, _mm_or_si128(missing32, value_ok));
    value = _mm_andnot_ps(_mm_castsi128_ps(missing32), value);

    const unsigned good_lanes = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(good)));
    const unsigned missing_lanes = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(missing32)));
    const std::size_t lanes = std::min<std::size_t>(4, count - i);
    if (good_lanes == 0xF && lanes == 4) [[likely]] {
      _mm_storeu_ps(out + i, value);
      append_set_lanes(missing_lanes, first_column + i, missing, missing_count);
      continue;
    }
    const std::size_t accepted = std::min<std::size_t>(
        static_cast<std::size_t>(__builtin_ctz(~good_lanes)), lanes);
    alignas(16) float values[4];
    _mm_store_ps(values, value);
    for (std::size_t lane = 0; lane < accepted; ++lane) {
      out[i + lane] = values[lane];
      if ((missing_lanes >> lane) & 1) missing[missing_count++] = first_column + i + lane;
    }
    if (accepted < lanes) return i + accepted;
  }
  return count;
}

// Walks the columns from `column` (at byte `offset`) a batch at a time: gathers each batch
// (with the DS words when `DsWords`) and hands it to `parse(batch, count, first_column,
// out, missing_count)`, which returns the columns it accepted. Batches grow from a few
// columns, so that a walk stopped early (by a record whose columns are often of another
// shape) has gathered little for nothing.
template <bool DsWords, typename Parse>
__attribute__((target("avx2"))) PlainColumnsScan walk_column_batches(
    std::string_view text, std::size_t column, std::size_t offset, std::size_t columns,
    float* out, Parse&& parse) {
  if (!fits_column_walk(text, offset)) return {column, offset, 0, true};
  ColumnEndsAvx2 ends(text, offset);
  ColumnBatch batch;
  std::size_t missing_count = 0;
  std::size_t batch_columns = kFirstBatchColumns;
  while (column < columns) {
    bool more = true;
    const std::size_t filled = gather_columns<DsWords>(
        text, ends, offset, std::min(batch_columns, columns - column), batch, more);
    batch_columns = std::min(2 * batch_columns, kBatchColumns);
    const std::size_t accepted = parse(batch, filled, column, out + column, missing_count);
    if (accepted < filled) return {column + accepted, batch.starts[accepted], missing_count, false};
    column += filled;
    if (!more) return {column, offset, missing_count, true};
  }
  return {column, offset, missing_count, false};
}

PlainColumnsScan decode_plain_gt_ds_columns_avx2(std::string_view text, std::size_t column,
                                                 std::size_t offset, std::size_t columns,
                                                 float* out, std::uint64_t* missing) {
  return walk_column_batches<true>(
      text, column, offset, columns, out,
      [missing](const ColumnBatch& batch, std::size_t count, std::size_t first_column,
                float* batch_out, std::size_t& missing_count) {
        return parse_column_batch_avx2(batch, count, first_column, batch_out, missing,
                                       missing_count);
      });
}

// The hard calls of `count` gathered columns, eight at a time: a call "a/b" or "a|b"
// followed by ":", with a and b both 0 or 1 (the value is the number of 1s) or both "."
// (missing: the value 0, the index appended to `missing`). `counts` (when counting) gets
// each call's code: 0, 1 or 2 alternate alleles, 3 missing. Returns the columns accepted:
// `count`, or the index of the first column to leave to the column walk.
template <bool CountCodes>
__attribute__((target("avx2,popcnt"))) std::size_t parse_call_batch_avx2(
    const ColumnBatch& batch, std::size_t count, std::size_t first_column, float* out,
    std::uint64_t* missing, std::size_t& missing_count, std::uint64_t* counts) {
  const __m256i first_byte = _mm256_set1_epi32(0xFF);
  const __m256i second_byte = _mm256_set1_epi32(0xFF00);
  const __m256i last_byte = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i plain = _mm256_set1_epi32(static_cast<int>(0xFF00FFFFu));
  const __m256i allele_bits = _mm256_set1_epi32(0x00010001);  // bytes 0 and 2
  const __m256i low_bit = _mm256_set1_epi32(1);
  const __m256i two = _mm256_set1_epi32(2);
  for (std::size_t i = 0; i < count; i += 8) {
    const __m256i call = _mm256_load_si256(reinterpret_cast<const __m256i*>(batch.calls + i));
    const __m256i ones = _mm256_cmpeq_epi8(call, _mm256_set1_epi8('1'));
    const __m256i digits = _mm256_or_si256(ones, _mm256_cmpeq_epi8(call, _mm256_set1_epi8('0')));
    const __m256i dots = _mm256_cmpeq_epi8(call, _mm256_set1_epi8('.'));
    const __m256i separators = _mm256_or_si256(_mm256_cmpeq_epi8(call, _mm256_set1_epi8('/')),
                                               _mm256_cmpeq_epi8(call, _mm256_set1_epi8('|')));
    const __m256i colons = _mm256_cmpeq_epi8(call, _mm256_set1_epi8(':'));
    // In byte 0: both alleles (bytes 0 and 2) digits, or both ".".
    const __m256i both_digits = _mm256_and_si256(digits, _mm256_srli_epi32(digits, 16));
    const __m256i both_dots = _mm256_and_si256(dots, _mm256_srli_epi32(dots, 16));
    const __m256i shape = _mm256_or_si256(
        _mm256_and_si256(_mm256_or_si256(both_digits, both_dots), first_byte),
        _mm256_or_si256(_mm256_and_si256(separators, second_byte), _mm256_and_si256(colons, last_byte)));
    const __m256i good = _mm256_cmpeq_epi32(shape, plain);
    const __m256i is_missing = _mm256_cmpeq_epi32(_mm256_and_si256(both_dots, first_byte), first_byte);
    const __m256i one_bits = _mm256_and_si256(ones, allele_bits);
    const __m256i alternates =
        _mm256_add_epi32(_mm256_and_si256(one_bits, low_bit), _mm256_srli_epi32(one_bits, 16));
    const __m256 value = _mm256_cvtepi32_ps(alternates);

    const unsigned good_lanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(good)));
    const unsigned missing_lanes =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(is_missing)));
    const std::size_t lanes = std::min<std::size_t>(8, count - i);
    if (good_lanes == 0xFF && lanes == 8) [[likely]] {
      _mm256_storeu_ps(out + i, value);
      append_set_lanes(missing_lanes & 0xF, first_column + i, missing, missing_count);
      append_set_lanes(missing_lanes >> 4, first_column + i + 4, missing, missing_count);
      if constexpr (CountCodes) {
        const auto hets = static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(alternates, low_bit))));
        const auto homs = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(alternates, two))));
        const auto het_count = static_cast<unsigned>(__builtin_popcount(hets));
        const auto hom_count = static_cast<unsigned>(__builtin_popcount(homs));
        const auto missing_count_here = static_cast<unsigned>(__builtin_popcount(missing_lanes));
        counts[0] += 8 - het_count - hom_count - missing_count_here;
        counts[1] += het_count;
        counts[2] += hom_count;
        counts[3] += missing_count_here;
      }
      continue;
    }
    const std::size_t accepted =
        std::min<std::size_t>(static_cast<std::size_t>(__builtin_ctz(~good_lanes)), lanes);
    alignas(32) float values[8];
    _mm256_store_ps(values, value);
    for (std::size_t lane = 0; lane < accepted; ++lane) {
      out[i + lane] = values[lane];
      const bool lane_missing = (missing_lanes >> lane) & 1;
      if (lane_missing) missing[missing_count++] = first_column + i + lane;
      if constexpr (CountCodes) ++counts[lane_missing ? 3 : static_cast<std::size_t>(values[lane])];
    }
    if (accepted < lanes) return i + accepted;
  }
  return count;
}

template <bool CountCodes>
PlainColumnsScan decode_plain_leading_gts_avx2(std::string_view text, std::size_t column,
                                               std::size_t offset, std::size_t columns,
                                               float* out, std::uint64_t* missing,
                                               std::uint64_t* counts) {
  return walk_column_batches<false>(
      text, column, offset, columns, out,
      [missing, counts](const ColumnBatch& batch, std::size_t count, std::size_t first_column,
                        float* batch_out, std::size_t& missing_count) {
        return parse_call_batch_avx2<CountCodes>(batch, count, first_column, batch_out, missing,
                                                 missing_count, counts);
      });
}

}  // namespace

#endif  // TAMSU_X86_SIMD

namespace ds_detail {

PlainColumnsDecoder vector_plain_columns_decoder() {
#if TAMSU_X86_SIMD
  static const bool have_avx2 = __builtin_cpu_supports("avx2");
  if (have_avx2) return &decode_plain_gt_ds_columns_avx2;
#endif
  return nullptr;
}

}  // namespace ds_detail

PlainColumnsScan decode_plain_leading_gts(std::string_view text, std::size_t column,
                                          std::size_t offset, std::size_t columns, float* out,
                                          std::uint64_t* missing, std::uint64_t* counts) {
#if TAMSU_X86_SIMD
  static const bool have_vector = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (have_vector) {
    return counts == nullptr
               ? decode_plain_leading_gts_avx2<false>(text, column, offset, columns, out, missing, counts)
               : decode_plain_leading_gts_avx2<true>(text, column, offset, columns, out, missing, counts);
  }
#else
  static_cast<void>(text);
  static_cast<void>(columns);
  static_cast<void>(out);
  static_cast<void>(missing);
  static_cast<void>(counts);
#endif
  return {column, offset, 0, false};
}

PlainColumnsScan decode_plain_gt_ds_columns(std::string_view text, std::size_t column,
                                            std::size_t offset, std::size_t columns, float* out,
                                            std::uint64_t* missing) {
  static const ds_detail::PlainColumnsDecoder vector = ds_detail::vector_plain_columns_decoder();
  if (vector != nullptr) return vector(text, column, offset, columns, out, missing);
  return ds_detail::decode_plain_gt_ds_columns_scalar(text, column, offset, columns, out, missing);
}

}  // namespace tamsu::vcf
