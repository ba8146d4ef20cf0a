// Bit-level primitives of PGEN records: base-128 varints, fixed-width sample ids,
// the sample-id lists shared by difflists and dosage lists, and bit arrays.
//
// Every reader takes the record's bytes and a cursor and fails, instead of reading
// past the record, when the data it needs is not there.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace tamsu::plink2 {

using PgenBytes = std::span<const std::uint8_t>;

// Width in bytes of a sample id for N samples: the bytes that hold N (1 to 4).
std::uint32_t pgen_sample_id_width(std::uint64_t sample_count);

Result<std::uint64_t> read_base128_varint(std::string_view path, PgenBytes record,
                                          std::size_t& cursor);
Result<std::uint64_t> read_fixed_width_sample_id(std::string_view path, PgenBytes record,
                                                 std::size_t& cursor, std::uint32_t width);

// The strictly increasing order of the ids of one list. `last` is empty before the
// first id.
struct DifflistIdState {
  std::uint64_t last = 0;
  bool any = false;
};

Status validate_difflist_sample_id(std::string_view path, std::uint64_t id,
                                   std::uint64_t sample_count, DifflistIdState& state);

// The layout of one sample-id list: L entries in groups of 64, the first id of each
// group stored at full width, the others as varint deltas.
struct DifflistIdLayout {
  std::uint64_t length = 0;         // L
  std::size_t group_ids_at = 0;     // first byte of the G group first ids
  std::size_t after_groups = 0;     // first byte after the ids and the G - 1 size bytes
  std::uint32_t id_width = 0;       // W
};

// Reads L and checks that the group first ids and the group-size bytes lie inside the
// record; the cursor ends after the varint L. L > N fails.
Result<DifflistIdLayout> read_difflist_id_layout(std::string_view path, PgenBytes record,
                                                 std::size_t& cursor,
                                                 std::uint64_t sample_count);

// The varint at `cursor`, or false when it is cut off by the end of the record or too
// long (read_base128_varint then names the error).
inline bool try_read_base128_varint(PgenBytes record, std::size_t& cursor, std::uint64_t& value) {
  value = 0;
  for (unsigned k = 0; k < 10 && cursor < record.size(); ++k) {
    const std::uint8_t byte = record[cursor++];
    if (7 * k < 64) value |= std::uint64_t{byte & 0x7Fu} << (7 * k);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Walks the L ids of a list whose deltas start at `deltas_at`, calling
// `action(entry_index, sample_id)` for each in order; returns the position after the
// last delta. Every id is checked (range, strict order).
template <class Action>
Result<std::size_t> walk_difflist_ids(std::string_view path, PgenBytes record,
                                      const DifflistIdLayout& layout, std::size_t deltas_at,
                                      std::uint64_t sample_count, Action&& action) {
  std::size_t ids_cursor = layout.group_ids_at;
  std::size_t cursor = deltas_at;
  DifflistIdState order;
  std::uint64_t entry = 0;
  while (entry < layout.length) {
    TAMSU_ASSIGN_OR_RETURN(std::uint64_t id,
                           read_fixed_width_sample_id(path, record, ids_cursor, layout.id_width));
    TAMSU_TRY(validate_difflist_sample_id(path, id, sample_count, order));
    action(entry, id);
    const std::uint64_t group_end = entry + 64 < layout.length ? entry + 64 : layout.length;
    for (++entry; entry < group_end; ++entry) {
      const std::size_t delta_at = cursor;
      std::uint64_t delta = 0;
      std::uint64_t next = 0;
      // Most deltas fit one byte (ids are under 2^32, so adding it cannot overflow).
      if (cursor < record.size() && record[cursor] < 0x80) [[likely]] {
        delta = record[cursor++];
        next = id + delta;
      } else {
        if (!try_read_base128_varint(record, cursor, delta)) {
          cursor = delta_at;
          return read_base128_varint(path, record, cursor).error();
        }
        // An overflowing delta wraps below the id.
        if (__builtin_add_overflow(id, delta, &next)) {
          return TamsuError::invalid_source(path, "pgen difflist sample id is out of range");
        }
      }
      // A zero delta repeats an id.
      if (next >= sample_count || delta == 0) {
        order.last = id;
        order.any = true;
        TAMSU_TRY(validate_difflist_sample_id(path, next, sample_count, order));
      }
      id = next;
      action(entry, id);
    }
    order.last = id;
  }
  return cursor;
}

// Whether `count` bytes starting at `at` lie inside a record of `size` bytes.
inline bool pgen_range_fits(std::size_t at, std::uint64_t count, std::size_t size) {
  return at <= size && count <= size - at;
}

inline bool pgen_bit_at(PgenBytes bytes, std::uint64_t bit) {
  return (bytes[bit / 8] >> (bit % 8)) & 1;
}

// Set bits among the first `bit_count` bits of `bytes` (which must hold them).
std::uint64_t count_pgen_bits(PgenBytes bytes, std::uint64_t bit_count);

// Set bits among the `count` bits starting at bit `first_bit` (which must be inside).
std::uint64_t count_pgen_bits_from(PgenBytes bytes, std::uint64_t first_bit, std::uint64_t count);

// Spreads 32 bits to the even bit positions of a 64-bit word (bit i -> bit 2i).
inline std::uint64_t spread_bits_to_even(std::uint32_t bits) {
  std::uint64_t x = bits;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}

// The inverse of spread_bits_to_even: bit 2i of `bits` to bit i (odd bits must be 0).
inline std::uint64_t compress_even_bits(std::uint64_t bits) {
  bits = (bits | (bits >> 1)) & 0x3333333333333333ull;
  bits = (bits | (bits >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  bits = (bits | (bits >> 4)) & 0x00FF00FF00FF00FFull;
  bits = (bits | (bits >> 8)) & 0x0000FFFF0000FFFFull;
  bits = (bits | (bits >> 16)) & 0x00000000FFFFFFFFull;
  return bits;
}

inline std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0);
}

inline std::uint16_t load_u16_le(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace tamsu::plink2
