// One variant's hard calls at two bits per sample, 32 samples per 64-bit word.
//
// Sample i sits in bits 2*(i%32) (low bit) and 2*(i%32)+1 of word i/32. Codes: 0, 1, 2
// copies of the counted allele, 3 missing. Bits above the last sample are kept zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tamsu {

inline constexpr std::uint64_t kHardcallMissingCode = 3;
inline constexpr std::uint64_t kSamplesPerWord = 32;

inline std::uint64_t packed_word_count(std::uint64_t sample_count) {
  return sample_count / kSamplesPerWord + (sample_count % kSamplesPerWord != 0);
}

// Mask of the code bits that belong to real samples in the last word (all ones when
// the sample count is a multiple of 32).
inline std::uint64_t last_word_mask(std::uint64_t sample_count) {
  const std::uint64_t tail = sample_count % kSamplesPerWord;
  return tail == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * tail)) - 1;
}

struct PackedHardcalls {
  std::vector<std::uint64_t> words;
  std::uint64_t sample_count = 0;

  // Fills the words from file bytes (little-endian, four samples per byte); bytes past
  // the payload count as zero.
  void load_payload(std::span<const std::uint8_t> payload, std::uint64_t sample_count);

  // Expands the codes of the selected samples into float values; missing calls give 0.0
  // and their positions within the selection go to `missing`. Both outputs are reused.
  void expand_selected(std::span<const std::uint64_t> selected, std::vector<float>& values,
                       std::vector<std::uint64_t>& missing) const;

  // Swaps codes 0 and 2 (recounts the variant on the other allele).
  void invert_0_2();
  void clear_to(std::uint64_t code);
  void copy_from(const PackedHardcalls& other);
  std::uint64_t code_at(std::uint64_t sample) const;
  void set_code(std::uint64_t sample, std::uint64_t code);

 private:
  void clear_tail_bits();
};

}  // namespace tamsu
