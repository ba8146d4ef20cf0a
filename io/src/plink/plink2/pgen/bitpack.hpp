// Bit-level primitives of PGEN records: base-128 varints, fixed-width sample ids,
// the sample-id lists shared by difflists and dosage lists, and bit arrays.
//
// Every reader takes the record's bytes and a cursor and fails, instead of reading
// past the record, when the data it needs is not there.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.hpp"

namespace tamsu {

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
      TAMSU_ASSIGN_OR_RETURN(const std::uint64_t delta, read_base128_varint(path, record, cursor));
      if (__builtin_add_overflow(id, delta, &id)) {
        return TamsuError::invalid_source(path, "pgen difflist sample id is out of range");
      }
      TAMSU_TRY(validate_difflist_sample_id(path, id, sample_count, order));
      action(entry, id);
    }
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
std::uint64_t spread_bits_to_even(std::uint32_t bits);

inline std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0);
}

inline std::uint16_t load_u16_le(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace tamsu
