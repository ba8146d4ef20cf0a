// The PLINK 1 .bed genotype file: header check, variant count, and reading one
// variant's record into packed hard calls counted on allele 1 (the fifth .bim column).
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "io/stream/file.hpp"
#include "io/hardcall/packed.hpp"

namespace tamsu::plink1 {

inline constexpr std::uint64_t kBedHeaderSize = 3;

// Per-session decoding scratch, reused for every variant.
struct Plink1DecoderState {
  std::vector<std::uint8_t> raw;
  PackedHardcalls packed;
  std::vector<float> values;
  std::vector<std::uint64_t> missing;

  static Plink1DecoderState new_state(std::uint64_t sample_count, std::uint64_t bytes_per_variant,
                                      std::uint64_t selected_count);
};

inline std::uint64_t bed_bytes_per_variant(std::uint64_t sample_count) {
  return sample_count / 4 + (sample_count % 4 != 0);
}

// Opens the .bed and checks its magic bytes and variant-major mode.
Result<File> open_bed_file(std::string_view path);

Result<std::uint64_t> infer_bed_variant_count(const File& bed, std::uint64_t sample_count,
                                              std::uint64_t bytes_per_variant);

// Reads variant `index` (one positioned read) and translates the PLINK 1 codes into
// copies of allele 1 (3 = missing).
Status read_plink1_variant_packed(const File& bed, std::uint64_t index,
                                  std::uint64_t bytes_per_variant, std::uint64_t sample_count,
                                  Plink1DecoderState& state);

// Translates PLINK 1 2-bit values in place: 00 -> 2, 01 -> 3 (missing), 10 -> 1, 11 -> 0.
void translate_plink1_codes(PackedHardcalls& calls);

}  // namespace tamsu::plink1
