/*
 * Implements the out-of-line PGEN bit primitives: the sample-id width, varint and fixed-width id
 * reads, the strict-order check of a list's ids, the bounds check of a sample-id list's group
 * layout, and set-bit counts over bit arrays. Each reader takes the record span and a caller-owned
 * cursor it advances, and returns an invalid-source error instead of reading past the record's
 * end.
 */
#include "io/formats/plink2/pgen/bitpack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tamsu::plink2 {

namespace {

TamsuError record_ended(std::string_view path) {
  return TamsuError::invalid_source(path, "pgen record ended before expected data");
}

// Ten 7-bit groups give 70 bits, enough for any 64-bit value; a varint whose tenth byte still has
// its continuation bit set is rejected.
constexpr std::size_t kMaxVarintBytes = 10;

}  // namespace

// plink2 sizes ids to hold the sample count itself, not the largest id: 256 samples
// already take two bytes.
std::uint32_t pgen_sample_id_width(std::uint64_t sample_count) {
  // Examples: 65535 samples take 2 bytes, 65536 take 3, and 2^24 or more take 4.
  if (sample_count < (std::uint64_t{1} << 8)) return 1;
  if (sample_count < (std::uint64_t{1} << 16)) return 2;
  if (sample_count < (std::uint64_t{1} << 24)) return 3;
  return 4;
}

Result<std::uint64_t> read_base128_varint(std::string_view path, PgenBytes record,
                                          std::size_t& cursor) {
  std::uint64_t value = 0;
  // Byte k supplies bits 7k..7k+6, low group first: bytes 0x96 0x01 give 0x16 | (1 << 7) = 150.
  for (std::size_t k = 0; k < kMaxVarintBytes; ++k) {
    if (cursor >= record.size()) return record_ended(path);
    const std::uint8_t byte = record[cursor++];
    // Bits beyond the 64th (the tenth byte's upper six) are dropped.
    if (7 * k < 64) value |= std::uint64_t{byte & 0x7Fu} << (7 * k);
    // A clear top bit ends the varint; if all ten bytes carry the continuation bit, the loop falls
    // through to the range error.
    if ((byte & 0x80) == 0) return value;
  }
  return TamsuError::invalid_source(path, "pgen varint is out of range");
}

Result<std::uint64_t> read_fixed_width_sample_id(std::string_view path, PgenBytes record,
                                                 std::size_t& cursor, std::uint32_t width) {
  if (!pgen_range_fits(cursor, width, record.size())) return record_ended(path);
  std::uint64_t id = 0;
  // Ids are little-endian: with width 2, bytes 0x34 0x12 give 0x1234.
  for (std::uint32_t k = 0; k < width; ++k) id |= std::uint64_t{record[cursor + k]} << (8 * k);
  cursor += width;
  return id;
}

Status validate_difflist_sample_id(std::string_view path, std::uint64_t id,
                                   std::uint64_t sample_count, DifflistIdState& state) {
  if (id >= sample_count) {
    return TamsuError::invalid_source(path, "pgen difflist sample id is outside sample count");
  }
  // Using <= also rejects a repeated id, not only a decreasing one.
  if (state.any && id <= state.last) {
    return TamsuError::invalid_source(path, "pgen difflist sample ids must be strictly increasing");
  }
  // The state moves only after both checks pass.
  state.last = id;
  state.any = true;
  return ok_status();
}

Result<DifflistIdLayout> read_difflist_id_layout(std::string_view path, PgenBytes record,
                                                 std::size_t& cursor,
                                                 std::uint64_t sample_count) {
  DifflistIdLayout layout;
  TAMSU_ASSIGN_OR_RETURN(layout.length, read_base128_varint(path, record, cursor));
  if (layout.length == 0) {
    // An empty list has no group ids or size bytes, so both positions sit right after the varint
    // L.
    layout.group_ids_at = layout.after_groups = cursor;
    return layout;
  }
  if (layout.length > sample_count) {
    return TamsuError::invalid_source(path, "pgen difflist length exceeds sample count");
  }
  layout.id_width = pgen_sample_id_width(sample_count);
  // Example: L = 130 and N = 1000 give G = 3 and W = 2, so 3 * 2 + 2 = 8 bytes of group ids and
  // size bytes.
  const std::uint64_t groups = ceil_div(layout.length, 64);
  // L <= N < 2^32, so these products cannot overflow.
  const std::uint64_t group_bytes = groups * layout.id_width + (groups - 1);
  // The cursor is not moved past these bytes; callers reach them through group_ids_at and
  // after_groups.
  if (!pgen_range_fits(cursor, group_bytes, record.size())) return record_ended(path);
  layout.group_ids_at = cursor;
  layout.after_groups = cursor + group_bytes;
  return layout;
}

std::uint64_t count_pgen_bits(PgenBytes bytes, std::uint64_t bit_count) {
  // Whole 8-byte words are loaded with memcpy (no alignment needed), then the remaining whole
  // bytes, then only the low bits of a final partial byte. Example: bit_count 21 skips the word
  // loop, counts bytes 0 and 1, and masks byte 2 with 0x1F.
  const std::uint64_t full_bytes = bit_count / 8;
  std::uint64_t total = 0;
  std::uint64_t k = 0;
  for (; k + 8 <= full_bytes; k += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + k, 8);
    total += std::popcount(word);
  }
  for (; k < full_bytes; ++k) total += std::popcount(static_cast<unsigned>(bytes[k]));
  const unsigned rest = bit_count % 8;
  if (rest != 0) {
    total += std::popcount(static_cast<unsigned>(bytes[full_bytes] & ((1u << rest) - 1)));
  }
  return total;
}

std::uint64_t count_pgen_bits_from(PgenBytes bytes, std::uint64_t first_bit, std::uint64_t count) {
  if (count == 0) return 0;
  // Example: first_bit 13, count 10 counts bits 5..7 of byte 1 (in_byte 3), then the first 7 bits
  // from byte 2 on through count_pgen_bits.
  std::uint64_t byte = first_bit / 8;
  const unsigned skip = first_bit % 8;
  std::uint64_t total = 0;
  if (skip != 0) {
    const unsigned in_byte = static_cast<unsigned>(std::min<std::uint64_t>(8 - skip, count));
    total += std::popcount(static_cast<unsigned>((bytes[byte] >> skip) & ((1u << in_byte) - 1)));
    count -= in_byte;
    ++byte;
  }
  return total + count_pgen_bits(bytes.subspan(byte), count);
}

}  // namespace tamsu::plink2
