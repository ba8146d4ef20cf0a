// The plain columns of a record read for every sample ("0/1:1", "./.:0.4798"), a batch
// at a time: the hot loops of the dosage read of GT:DS records and of the hard-call read
// of records whose first FORMAT key is GT, and the word parse of one short dosage token
// the dosage read shares with the general column walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tamsu::vcf {

namespace ds_detail {

inline constexpr std::size_t kMaxFastFractionDigits = 7;
inline constexpr double kInversePowersOfTen[kMaxFastFractionDigits + 1] = {
    1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7};

// The float nearest to scaled / 10^digits. A decimal of at most 7 fraction digits is
// never closer than 2^-47 (relative) to a float rounding midpoint, and the double
// product is within 2^-52 of it, so rounding the product to float gives the same float
// as a correctly rounding parser.
inline float scale_decimal(std::uint64_t scaled, std::size_t digits) {
  return static_cast<float>(static_cast<double>(scaled) * kInversePowersOfTen[digits]);
}

}  // namespace ds_detail

// A dosage token "d" or "d.f..." of at most 8 bytes in [0, 2], with eight readable bytes
// from its start; false for anything else, which the full parser then judges. Decimals
// of any length take one path without branches on the length (real files mix "0.4798"
// and "1.46063" at random): "d.fff" becomes ".dfff" (the first digit moved over the
// point) and then "0dfff", the decimal scaled to an integer. Padded in front with '0',
// the word's eight bytes are checked and combined as digits at once, which also checks
// the point.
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
  value = ds_detail::scale_decimal(scaled, size - 2);
  return all_digits & (value <= 2.0f);
}

// Bytes the column walk leaves at the end of a text: its 64-byte tab searches and a
// column's loads (8 bytes from 4 bytes in) stay inside the text.
inline constexpr std::size_t kPlainColumnsTail = 64 + 12;

// Room the walk needs past the end of its missing list: it writes four indices at a time.
inline constexpr std::size_t kPlainColumnsMissingSlack = 4;

struct PlainColumnsScan {
  std::size_t column = 0;   // the next column to decode
  std::size_t offset = 0;   // its first byte in the text
  std::size_t missing = 0;  // indices written to the missing list
  bool at_tail = false;     // stopped near the text end rather than at an unusual column
};

// Decodes the sample columns of a GT:DS record, columns `column` to `columns` - 1, the
// first starting at byte `offset` of `text`: each a call of three bytes (none ":"), ":"
// and a DS piece that `parse_dosage_word` takes, or "." (missing: 0 is written and the
// column index appended to `missing`, which has room for every column and
// `kPlainColumnsMissingSlack` more). It stops at the
// first column of any other shape, which the general walk then judges (and reports), and
// before the last `kPlainColumnsTail` bytes of the text.
PlainColumnsScan decode_plain_gt_ds_columns(std::string_view text, std::size_t column,
                                            std::size_t offset, std::size_t columns, float* out,
                                            std::uint64_t* missing);

// The hard calls of the sample columns of a record whose first FORMAT key is GT, read for
// every sample, columns `column` to `columns` - 1 from byte `offset` of `text`: each
// begins "a/b:" or "a|b:" with a and b both 0 or 1 (the value is the number of 1s) or
// both "." (missing: 0 is written and the column index appended to `missing`, which has
// room for every column and `kPlainColumnsMissingSlack` more). `counts`, unless null,
// gets each call's code: 0, 1 or 2 alternate alleles, 3 missing. Stops at the first
// column of any other shape and before the text's last `kPlainColumnsTail` bytes; on a
// machine without the vector instructions it uses, it decodes nothing (`at_tail` false).
PlainColumnsScan decode_plain_leading_gts(std::string_view text, std::size_t column,
                                          std::size_t offset, std::size_t columns, float* out,
                                          std::uint64_t* missing, std::uint64_t* counts);

namespace ds_detail {
// The two implementations behind it, for tests that hold them to each other: one column
// at a time, and (on x86-64 with AVX2; null elsewhere) a batch of columns at a time.
PlainColumnsScan decode_plain_gt_ds_columns_scalar(std::string_view text, std::size_t column,
                                                   std::size_t offset, std::size_t columns,
                                                   float* out, std::uint64_t* missing);
using PlainColumnsDecoder = PlainColumnsScan (*)(std::string_view, std::size_t, std::size_t,
                                                 std::size_t, float*, std::uint64_t*);
PlainColumnsDecoder vector_plain_columns_decoder();
}  // namespace ds_detail

}  // namespace tamsu::vcf
