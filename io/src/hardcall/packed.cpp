/*
 * Turns one variant's raw file bytes into packed 64-bit words and then reads, expands or rewrites
 * the two-bit codes in place. load_payload fills the words and zeroes the bits past the last
 * sample. invert_0_2 and clear_to rewrite every word and then zero those bits again, so counts and
 * comparisons that run word by word never see stray codes. Single-sample access goes through
 * code_at and set_code. Any sample index whose word lies outside the vector stops the program
 * through panic_word_index rather than returning an error.
 */
#include "io/hardcall/packed.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "core/error.hpp"

namespace tamsu {

namespace {

constexpr std::uint64_t kLowBits = 0x5555555555555555ull;

// With eight or more bytes this copies the first eight. With fewer, byte k goes to bits 8k..8k+7
// and the higher bytes stay zero, so a short final word reads as zero-padded.
std::uint64_t load_le_word(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t word = 0;
  if (count >= 8) {
    std::memcpy(&word, bytes, 8);
  } else {
    for (std::size_t k = 0; k < count; ++k) word |= std::uint64_t{bytes[k]} << (8 * k);
  }
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Never returns, so every caller's read after the word check indexes inside the vector.
[[noreturn]] void panic_word_index(std::uint64_t sample, std::size_t words) {
  panic("packed hardcall sample " + std::to_string(sample) + " is outside " +
        std::to_string(words) + " words");
}

}  // namespace

// Zeroes the bits past the last sample and does nothing on an empty vector. For example, 40
// samples give tail 8, so only the low 16 bits of the second word survive.
void PackedHardcalls::clear_tail_bits() {
  if (!words.empty()) words.back() &= last_word_mask(sample_count);
}

void PackedHardcalls::load_payload(std::span<const std::uint8_t> payload,
                                   std::uint64_t new_sample_count) {
  sample_count = new_sample_count;
  const std::size_t word_count = packed_word_count(sample_count);
  words.resize(word_count);
  // Only whole 8-byte groups that are both needed and present are copied in bulk. For example, 100
  // samples need 4 words; a 25-byte payload has 3 full groups, so word 3 comes from the single
  // leftover byte.
  const std::size_t full_words = std::min<std::size_t>(word_count, payload.size() / 8);
  if constexpr (std::endian::native == std::endian::little) {
    if (full_words != 0) std::memcpy(words.data(), payload.data(), full_words * 8);
  } else {
    for (std::size_t w = 0; w < full_words; ++w) words[w] = load_le_word(payload.data() + 8 * w, 8);
  }
  // Words that begin inside the payload take its remaining bytes, and words that begin past its
  // end become zero.
  for (std::size_t w = full_words; w < word_count; ++w) {
    const std::size_t start = 8 * w;
    words[w] = start < payload.size()
                   ? load_le_word(payload.data() + start, payload.size() - start)
                   : 0;
  }
  // The last payload byte can carry bits for slots past the final sample, and this clears them.
  clear_tail_bits();
}

void PackedHardcalls::expand_selected(std::span<const std::uint64_t> selected,
                                      std::vector<float>& values,
                                      std::vector<std::uint64_t>& missing) const {
  // Code 3 (missing) expands to 0.0; the caller's policy decides the final value.
  static constexpr float kCodeValue[4] = {0.0f, 1.0f, 2.0f, 0.0f};
  // Entries in `missing` are positions within `selected`, not sample indexes.
  values.resize(selected.size());
  missing.clear();
  const std::uint64_t* data = words.data();
  const std::size_t word_count = words.size();
  float* out = values.data();
  for (std::size_t p = 0; p < selected.size(); ++p) {
    const std::uint64_t s = selected[p];
    const std::uint64_t w = s / kSamplesPerWord;
    // Only the word index is checked. A sample past sample_count but inside the last word reads
    // the zeroed tail, which is code 0.
    if (w >= word_count) panic_word_index(s, word_count);
    const std::uint64_t code = (data[w] >> (2 * (s % kSamplesPerWord))) & 3;
    out[p] = kCodeValue[code];
    if (code == kHardcallMissingCode) missing.push_back(p);
  }
}

void PackedHardcalls::invert_0_2() {
  // For each 2-bit code c = (hi, lo): 0 <-> 2 means flipping hi where lo is 0, i.e.
  // hi ^= ~lo. Codes 1 (lo set) and 3 (lo set) keep their bits.
  for (std::uint64_t& word : words) {
    const std::uint64_t lo = word & kLowBits;
    const std::uint64_t flip_hi = (~lo & kLowBits) << 1;
    word ^= flip_hi;
  }
  // Tail slots hold code 0, which the flip turns into code 2, so they must be zeroed again here.
  clear_tail_bits();
}

void PackedHardcalls::clear_to(std::uint64_t code) {
  // Multiplying by the pattern repeats the two-bit code in every slot; for example, code 3 sets
  // every bit, and the tail is cleared afterwards.
  const std::uint64_t fill = (code & 3) * kLowBits;
  for (std::uint64_t& word : words) word = fill;
  clear_tail_bits();
}

void PackedHardcalls::copy_from(const PackedHardcalls& other) {
  sample_count = other.sample_count;
  words.assign(other.words.begin(), other.words.end());
}

std::uint64_t PackedHardcalls::code_at(std::uint64_t sample) const {
  const std::uint64_t w = sample / kSamplesPerWord;
  if (w >= words.size()) panic_word_index(sample, words.size());
  return (words[w] >> (2 * (sample % kSamplesPerWord))) & 3;
}

void PackedHardcalls::set_code(std::uint64_t sample, std::uint64_t code) {
  const std::uint64_t w = sample / kSamplesPerWord;
  if (w >= words.size()) panic_word_index(sample, words.size());
  const unsigned shift = 2 * (sample % kSamplesPerWord);
  // The code is masked to two bits, so only this sample's slot changes. Tail bits are not cleared
  // here, so writing a nonzero code past sample_count leaves it in the word.
  words[w] = (words[w] & ~(std::uint64_t{3} << shift)) | ((code & 3) << shift);
}

}  // namespace tamsu
