/*
 * Opens a PLINK 1 .bed, checks its three header bytes, derives the variant count from the file
 * length and loads one variant's bytes at a time into reusable scratch, where they are rewritten
 * as copies of allele 1. A session calls open_bed_file, then infer_bed_variant_count with the
 * width from bed_bytes_per_variant, then read_plink1_variant_packed once per variant, always into
 * the same Plink1DecoderState built by new_state.
 */
#include "io/formats/plink1/bed.hpp"

#include <array>
#include <string>

namespace tamsu::plink1 {

Plink1DecoderState Plink1DecoderState::new_state(std::uint64_t sample_count,
                                                 std::uint64_t bytes_per_variant,
                                                 std::uint64_t selected_count) {
  Plink1DecoderState state;
  // raw is reserved at one variant's width, so the resize in each read never reallocates; packed
  // words start zeroed for all samples, not just the selected ones.
  state.raw.reserve(bytes_per_variant);
  state.packed.sample_count = sample_count;
  state.packed.words.assign(packed_word_count(sample_count), 0);
  state.values.reserve(selected_count);
  return state;
}

Result<File> open_bed_file(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(File bed, File::open_read(path));
  std::array<std::uint8_t, kBedHeaderSize> header{};
  TAMSU_TRY(bed.read_exact_at(0, header));
  // The first two bytes must be the .bed magic, the third the mode.
  if (header[0] != 0x6C || header[1] != 0x1B) {
    return TamsuError::invalid_source(path, "invalid bed magic bytes");
  }
  // Mode 0x00 (sample-major) gets its own message; only 0x01 is accepted and any other value is
  // invalid.
  if (header[2] == 0x00) {
    return TamsuError::invalid_source(path, "sample-major bed mode is not supported");
  }
  if (header[2] != 0x01) return TamsuError::invalid_source(path, "invalid bed mode byte");
  return bed;
}

Result<std::uint64_t> infer_bed_variant_count(const File& bed, std::uint64_t sample_count,
                                              std::uint64_t bytes_per_variant) {
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t length, bed.length());
  if (length < kBedHeaderSize) {
    return TamsuError::invalid_source(bed.path(), "bed payload length is out of range");
  }
  const std::uint64_t payload = length - kBedHeaderSize;
  // A zero width (zero samples) fails here instead of dividing by zero. Example: 10 samples give 3
  // bytes per variant, so a 33-byte file holds 10 variants and a 34-byte file is refused; the
  // message reports the full length, header included.
  if (bytes_per_variant == 0 || payload % bytes_per_variant != 0) {
    return TamsuError::invalid_source(bed.path(), "bed payload length " + std::to_string(length) +
                                                      " does not match " +
                                                      std::to_string(sample_count) + " samples");
  }
  return payload / bytes_per_variant;
}

// The shift moves each pair's high bit b1 to the low position, so the XOR sets the low bit to b0 ^
// b1; XOR with kHighBits then flips every high bit to !b1. Example: 01 becomes 11 (missing) and 10
// becomes 01.
void translate_plink1_codes(PackedHardcalls& calls) {
  constexpr std::uint64_t kLowBits = 0x5555555555555555ull;
  constexpr std::uint64_t kHighBits = 0xAAAAAAAAAAAAAAAAull;
  // Per pair (b1 b0): low bit b0 ^ b1, high bit !b1.
  for (std::uint64_t& word : calls.words) word ^= ((word >> 1) & kLowBits) ^ kHighBits;
  // Flipping the high bits also sets them in the padding pairs past the last sample, so the last
  // word is masked to clear them.
  if (!calls.words.empty()) calls.words.back() &= last_word_mask(calls.sample_count);
}

Status read_plink1_variant_packed(const File& bed, std::uint64_t index,
                                  std::uint64_t bytes_per_variant, std::uint64_t sample_count,
                                  Plink1DecoderState& state) {
  state.raw.resize(bytes_per_variant);
  // The index is not checked here; the session only passes indices below the inferred count.
  // Example: index 2 at 3 bytes per variant reads at offset 9.
  TAMSU_TRY(bed.read_exact_at(kBedHeaderSize + index * bytes_per_variant, state.raw));
  state.packed.load_payload(state.raw, sample_count);
  translate_plink1_codes(state.packed);
  return ok_status();
}

}  // namespace tamsu::plink1
