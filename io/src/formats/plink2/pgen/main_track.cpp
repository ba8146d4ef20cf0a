/*
 * Decodes the main hard-call track of a PGEN variant record into packed 2-bit calls.
 * read_plink2_variant_packed sends fixed-width files to a plain track load. Variable-width files
 * go through read_variable_width_main_track, which reads the record, dispatches on the low three
 * bits of its type byte and then updates the LD reference. The one-bit, difflist and LD-compressed
 * forms each build a base array (expanded bits, a constant code or a copy of the reference) and
 * then patch single samples through apply_difflist_entries. An LD-compressed record is decoded
 * against the last non-LD record this state decoded, so results depend on the order of reads.
 */
#include "io/formats/plink2/pgen/main_track.hpp"

#include <cstring>
#include <string>

namespace tamsu::plink2 {

namespace {

// Multiplying a 2-bit code by this constant copies that code into every 2-bit pair of a word.
constexpr std::uint64_t kLowBits = 0x5555555555555555ull;

TamsuError invalid(std::string_view path, const std::string& message) {
  return TamsuError::invalid_source(path, message);
}

// The (clear bit, set bit) codes named by a one-bit record's common-category byte.
bool common_category_codes(std::uint8_t byte, std::uint64_t& clear, std::uint64_t& set) {
  switch (byte) {
    case 1: case 2: case 3: case 5: case 6: case 9:
      // The byte holds the clear-bit code in bits 2 and up and the set-minus-clear gap in its low
      // two bits. For example, byte 6 gives clear 1 and set 1 + 2 = 3, and byte 9 gives clear 2
      // and set 3. Every other byte is rejected.
      clear = byte >> 2;
      set = clear + (byte & 3);
      return true;
    default:
      return false;
  }
}

void size_calls(PackedHardcalls& calls, std::uint64_t sample_count) {
  calls.sample_count = sample_count;
  calls.words.resize(packed_word_count(sample_count));
}

// Fills the calls from a one-bit array, 32 samples per output word.
void expand_one_bit_array(const std::uint8_t* bits, std::uint64_t sample_count,
                          std::uint64_t clear_code, std::uint64_t set_code,
                          PackedHardcalls& calls) {
  const std::uint64_t clear_fill = clear_code * kLowBits;
  const std::uint64_t differ = (clear_code ^ set_code) * kLowBits;
  const std::uint64_t bit_bytes = ceil_div(sample_count, 8);
  const std::size_t words = calls.words.size();
  std::uint64_t* out = calls.words.data();
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t chunk = 0;
    const std::uint64_t at = 4 * w;
    // Each output word takes 4 bytes of the bit array. The last, partial chunk is assembled one
    // byte at a time so that nothing past ceil(N / 8) bytes is read.
    if (at + 4 <= bit_bytes) {
      std::memcpy(&chunk, bits + at, 4);
    } else {
      for (std::uint64_t k = at; k < bit_bytes; ++k) {
        chunk |= std::uint32_t{bits[k]} << (8 * (k - at));
      }
    }
    const std::uint64_t spread = spread_bits_to_even(chunk);
    // Pairs whose spread bit is clear keep the clear code. For pairs whose bit is set, multiplying
    // by 3 fills the whole pair of the mask, and XOR with differ turns clear into set.
    out[w] = clear_fill ^ (differ & (spread * 3));
  }
  // clear_fill also fills pairs beyond N, so the tail of the last word is masked back to zero.
  if (words != 0) out[words - 1] &= last_word_mask(sample_count);
}

}  // namespace

Status apply_difflist_entries(std::string_view path, PgenBytes record, std::size_t& cursor,
                              std::uint64_t sample_count, PackedHardcalls& calls) {
  TAMSU_ASSIGN_OR_RETURN(const DifflistIdLayout layout,
                         read_difflist_id_layout(path, record, cursor, sample_count));
  if (layout.length == 0) return ok_status();
  // The codes are 2 bits per entry, packed four to a byte, and sit right after the id groups.
  // Entry k uses byte k / 4 at bit shift 2 * (k % 4); entry 5, for example, reads bits 2–3 of byte
  // 1.
  const std::uint64_t code_bytes = ceil_div(layout.length, 4);
  if (!pgen_range_fits(layout.after_groups, code_bytes, record.size())) {
    return invalid(path, "pgen record ended before expected data");
  }
  const std::uint8_t* codes = record.data() + layout.after_groups;
  if (calls.words.size() != packed_word_count(sample_count)) {
    panic("pgen difflist target does not cover the sample count");
  }
  // Ids are checked against N before the action runs, so the word is inside the calls.
  std::uint64_t* words = calls.words.data();
  // The ids follow the code bytes. The returned cursor lands after the difflist, and each matching
  // sample's pair is overwritten with its code.
  TAMSU_ASSIGN_OR_RETURN(
      cursor, walk_difflist_ids(path, record, layout, layout.after_groups + code_bytes,
                                sample_count, [&](std::uint64_t entry, std::uint64_t id) {
                                  const std::uint64_t code =
                                      (codes[entry / 4] >> (2 * (entry % 4))) & 3;
                                  const unsigned shift = 2 * (id % kSamplesPerWord);
                                  std::uint64_t& word = words[id / kSamplesPerWord];
                                  word = (word & ~(std::uint64_t{3} << shift)) | (code << shift);
                                }));
  return ok_status();
}

Result<std::size_t> decode_one_bit_record_with_cursor(std::string_view path, PgenBytes record,
                                                      std::uint64_t sample_count,
                                                      PackedHardcalls& calls) {
  if (record.empty()) return invalid(path, "pgen 1-bit record is missing common-category byte");
  std::uint64_t clear = 0;
  std::uint64_t set = 0;
  if (!common_category_codes(record[0], clear, set)) {
    return invalid(path, "invalid pgen 1-bit common-category byte " + std::to_string(record[0]));
  }
  const std::uint64_t bit_bytes = ceil_div(sample_count, 8);
  // Byte 0 is the category byte, so the record needs more than ceil(N / 8) bytes. With N = 10 the
  // bit array is 2 bytes, the record needs at least 3, and the difflist starts at cursor 3.
  if (record.size() <= bit_bytes) {
    return invalid(path, "pgen 1-bit record is shorter than expected");
  }
  size_calls(calls, sample_count);
  expand_one_bit_array(record.data() + 1, sample_count, clear, set, calls);
  std::size_t cursor = 1 + bit_bytes;
  TAMSU_TRY(apply_difflist_entries(path, record, cursor, sample_count, calls));
  return cursor;
}

Result<std::size_t> decode_difflist_record(std::string_view path, PgenBytes record,
                                           std::uint64_t sample_count, std::uint64_t base_code,
                                           PackedHardcalls& calls) {
  size_calls(calls, sample_count);
  // Every sample starts at the record's base code. The difflist then overrides only the listed
  // samples.
  calls.clear_to(base_code);
  std::size_t cursor = 0;
  TAMSU_TRY(apply_difflist_entries(path, record, cursor, sample_count, calls));
  return cursor;
}

Result<std::size_t> decode_ld_compressed_record(std::string_view path, PgenBytes record,
                                                std::uint64_t sample_count,
                                                const PackedHardcalls& ld_reference,
                                                bool inverted, PackedHardcalls& calls) {
  // The reference must cover exactly N samples; otherwise a copy of it would not line up with the
  // calls being decoded.
  if (ld_reference.sample_count != sample_count ||
      ld_reference.words.size() != packed_word_count(sample_count)) {
    return invalid(path, "pgen LD state length does not match sample count");
  }
  calls.copy_from(ld_reference);
  std::size_t cursor = 0;
  TAMSU_TRY(apply_difflist_entries(path, record, cursor, sample_count, calls));
  // The difflist's codes are in the reference's orientation, so inversion comes last.
  if (inverted) calls.invert_0_2();
  return cursor;
}

Result<std::size_t> decode_variable_width_main_track(std::string_view path, PgenBytes record,
                                                     std::uint8_t record_type,
                                                     std::uint64_t sample_count,
                                                     const PackedHardcalls& ld_reference,
                                                     bool ld_reference_valid,
                                                     PackedHardcalls& calls) {
  std::size_t end = 0;
  switch (record_type & 7) {
    case 0: {
      // An uncompressed track is 2 bits per sample, so N = 10 needs ceil(10 / 4) = 3 bytes. Any
      // bytes after these belong to later tracks.
      const std::uint64_t track_bytes = ceil_div(sample_count, 4);
      if (record.size() < track_bytes) {
        return invalid(path, "pgen uncompressed record is shorter than expected");
      }
      calls.load_payload(record.first(track_bytes), sample_count);
      end = track_bytes;
      break;
    }
    case 1: {
      TAMSU_ASSIGN_OR_RETURN(
          end, decode_one_bit_record_with_cursor(path, record, sample_count, calls));
      break;
    }
    case 2:
    case 3: {
      if (!ld_reference_valid) {
        return invalid(path, "pgen LD-compressed record appears before any non-LD record");
      }
      TAMSU_ASSIGN_OR_RETURN(end, decode_ld_compressed_record(path, record, sample_count,
                                                              ld_reference, (record_type & 7) == 3,
                                                              calls));
      break;
    }
    case 4:
    case 6:
    case 7: {
      // Indexed by the low three bits: type 4 starts from code 0, type 6 from code 2 and type 7
      // from code 3. Type 5 is not listed above and falls to the unsupported branch.
      static constexpr std::uint64_t kBase[8] = {0, 0, 0, 0, 0, 0, 2, 3};
      TAMSU_ASSIGN_OR_RETURN(end, decode_difflist_record(path, record, sample_count,
                                                         kBase[record_type & 7], calls));
      break;
    }
    default:
      return invalid(path, "unsupported pgen main-track compression type " +
                               std::to_string(record_type & 7));
  }
  // The decoded array must cover exactly N samples; any other count is rejected as an invalid
  // source.
  if (calls.sample_count != sample_count) {
    return invalid(path, "pgen decoded category count does not match sample count");
  }
  return end;
}

void update_ld_reference(std::uint8_t record_type, PgenDecoderState& state) {
  // Types whose low three bits are 2 or 3 are LD-compressed and leave the reference unchanged. All
  // other types become the reference, so this must run after the calls of this record are decoded.
  if ((record_type & 6) == 2) return;
  state.ld_reference.copy_from(state.calls);
  state.ld_reference_valid = true;
}

Status read_fixed_width_variant_packed_sequential(const File& file, const PgenHeader& header,
                                                  PgenDecoderState& state) {
  TAMSU_TRY(read_fixed_width_record_sequential(file, header, state));
  // Only the first hardcall_track_bytes of the L-byte record form the main track; anything after
  // them is left for other decoders.
  state.calls.load_payload(PgenBytes(state.record).first(header.hardcall_track_bytes),
                           header.sample_count);
  return ok_status();
}

Result<std::size_t> read_plink2_variant_packed(std::string_view path, const File& file,
                                               const PgenHeader& header, std::uint64_t index,
                                               PgenDecoderState& state) {
  if (!header.variable_width()) {
    TAMSU_TRY(seek_fixed_width_variant_record(path, header, index, state));
    TAMSU_TRY(read_fixed_width_variant_packed_sequential(file, header, state));
    // For fixed-width records the main track always ends at ceil(N / 4) bytes.
    return static_cast<std::size_t>(header.hardcall_track_bytes);
  }
  if (index >= header.record_types.size()) {
    // A caller asking for a variant beyond the loaded table is treated as a programming error, not
    // as a bad file.
    panic("pgen variant " + std::to_string(index) + " is outside the record table of " +
          std::to_string(header.record_types.size()) + " variants");
  }
  return read_variable_width_main_track(path, file, header, index, state);
}

Result<std::size_t> read_variable_width_main_track(std::string_view path, const File& file,
                                                   const PgenHeader& header, std::uint64_t index,
                                                   PgenDecoderState& state) {
TAMSU_TRY(read_variable_width_record(path, file, header, index, state));
  const std::uint8_t type = header.record_types[index];
  // The decoder reads the reference from the state and writes its result into state.calls.
  TAMSU_ASSIGN_OR_RETURN(const std::size_t end,
                         decode_variable_width_main_track(path, state.record, type,
                                                          header.sample_count, state.ld_reference,
                                                          state.ld_reference_valid, state.calls));
  update_ld_reference(type, state);
  return end;
}

}  // namespace tamsu::plink2
