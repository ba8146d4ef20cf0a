// Decoding of validated probability blocks at any bit depth (1 to 32), the dispatch to
// the fast paths, and haplotype decoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "io/formats/bgen/decode/payload.hpp"
#include "core/error.hpp"

namespace tamsu::bgen {

// Reads values of 1 to 32 bits, least significant bit first, from packed bytes. The
// caller keeps reads inside the bytes (a validated block guarantees it).
class LittleEndianBitReader {
 public:
  explicit LittleEndianBitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint32_t read_u32(unsigned bits) {
    const std::uint64_t byte = position_ >> 3;
    const unsigned shift = static_cast<unsigned>(position_ & 7);
    std::uint64_t word = 0;
    if (byte + 8 <= bytes_.size()) {
      std::memcpy(&word, bytes_.data() + byte, 8);
    } else {
      for (std::uint64_t k = 0; byte + k < bytes_.size() && k < 8; ++k) {
        word |= std::uint64_t{bytes_[byte + k]} << (8 * k);
      }
    }
    position_ += bits;
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    return static_cast<std::uint32_t>((word >> shift) & mask);
  }
  void skip(std::uint64_t bits) { position_ += bits; }
  void seek(std::uint64_t bit_position) { position_ = bit_position; }
  std::uint64_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// Dosages of a1 for the selected samples (strictly increasing source indices) from the
// block in buffers.payload.decompressed: values and missing positions (positions in
// the output) are filled. Chooses the fast path where one applies.
Status decode_buffered_dosage_values(std::string_view path, std::uint32_t header_sample_count,
                                     std::span<const std::uint64_t> selected,
                                     DosageDecodeBuffers& buffers);

// The bit-reader path over a validated block, for every bit depth and packing.
Status decode_generic_dosage_values(std::string_view path, const DecodedDosageVariant& block,
                                    std::span<const std::uint64_t> selected,
                                    std::vector<float>& values,
                                    std::vector<std::uint64_t>& missing);

// Per-haplotype probabilities of a1 (two values per selected sample, haplotype 1 first)
// and the per-sample dosages, each with their missing positions. Unphased blocks are
// refused.
Status decode_buffered_haplotype_values(std::string_view path, std::uint32_t header_sample_count,
                                        std::span<const std::uint64_t> selected,
                                        HaplotypeDecodeBuffers& buffers);

// "bgen malformed probability values produce invalid a1 dosage".
TamsuError malformed_probability_values(std::string_view path);
// "bgen packed probability bytes are truncated".
TamsuError packed_bytes_truncated(std::string_view path);

}  // namespace tamsu::bgen
