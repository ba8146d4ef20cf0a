// Fast decoding of the two common encodings without a bit reader: unphased 8-bit
// (through a 65,536-entry dosage table) and phased 16-bit; direct writes into a
// sample-major matrix, one variant or a batch of variants at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "io/formats/bgen/decode/payload.hpp"
#include "io/read/dosage_filter.hpp"
#include "core/error.hpp"
#include "io/read/matrix.hpp"

namespace tamsu::bgen {

// Dosage of a1 for each unphased 8-bit pair, indexed by x0 * 256 + x1: clamp(x1/255 +
// 2 * ((1 - x0/255) - x1/255), 0, 2) in float arithmetic. Built once per process
// (thread-safe) on first use.
const float* unphased_8bit_a1_dosage_lut();

// Haplotype probability of a1 for each 16-bit value x: clamp(1 - x/65535, 0, 1) in
// double precision, stored as float. Built once per process on first use.
const float* phased_16bit_haplotype_lut();

// Haplotype values and per-sample dosages of a complete phased 16-bit block, as the
// generic haplotype decoder gives them.
Status decode_selected_called_phased_16bit_haplotypes(std::string_view path,
                                                     const DecodedDosageVariant& block,
                                                     std::span<const std::uint64_t> selected,
                                                     std::vector<float>& values,
                                                     std::vector<float>& sample_dosages);

// The haplotype values alone (two per selected sample), written into `out`.
Status write_selected_called_phased_16bit_haplotypes(std::string_view path,
                                                    const DecodedDosageVariant& block,
                                                    std::span<const std::uint64_t> selected,
                                                    std::span<float> out);

// (x0, x1) of sample s of a complete phased 16-bit block: the 32-bit word at byte 4s.
inline std::pair<std::uint32_t, std::uint32_t> phased_16bit_raw_pair(
    std::span<const std::uint8_t> packed, std::uint64_t s) {
  const std::uint32_t word = load_u32_le(packed.data() + 4 * s);
  return {word & 0xFFFFu, word >> 16};
}

// Column `column` of a rows x width sample-major buffer.
struct SampleMajorSlot {
  std::span<float> buffer;
  std::uint64_t rows = 0;
  std::uint64_t width = 0;
  std::uint64_t column = 0;
};

// Checks a slot as write_sample_major_variant_slot does, for `value_count` values.
Status validate_sample_major_slot_shape(const SampleMajorSlot& slot, std::uint64_t value_count);

// Complete blocks (no sample missing).
Status decode_selected_called_unphased_8bit_a1_dosages(std::string_view path,
                                                       const DecodedDosageVariant& block,
                                                       std::span<const std::uint64_t> selected,
                                                       std::vector<float>& values);
Status decode_selected_called_phased_16bit_a1_dosages(std::string_view path,
                                                      const DecodedDosageVariant& block,
                                                      std::span<const std::uint64_t> selected,
                                                      std::vector<float>& values);
// The same, also counting for a genotype filter: the sum of the stored dosages, every
// selected sample called.
Result<DosageFilterCounts> decode_selected_called_unphased_8bit_a1_dosages_with_counts(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, std::vector<float>& values);
Result<DosageFilterCounts> decode_selected_called_phased_16bit_a1_dosages_with_counts(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, std::vector<float>& values);

// Unphased 8-bit with missing samples (either packing).
Status decode_selected_unphased_8bit_a1_dosages(std::string_view path,
                                                const DecodedDosageVariant& block,
                                                std::span<const std::uint64_t> selected,
                                                std::vector<float>& values,
                                                std::vector<std::uint64_t>& missing);

// Direct writes of complete blocks: the dosage of the k-th selected sample goes to
// k * width + column.
Status decode_selected_called_unphased_8bit_a1_dosages_into_sample_major_slot(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, const SampleMajorSlot& slot);
Status decode_selected_called_phased_16bit_a1_dosages_into_sample_major_slot(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, const SampleMajorSlot& slot);

// Writes the block in buffers.payload.decompressed straight into the slot when it is
// complete and unphased 8-bit or phased 16-bit: true when written, false when the
// caller must decode (decode_buffered_dosage_values) and apply the missing-data policy.
Result<bool> try_decode_buffered_dosage_values_into_sample_major_slot(
    std::string_view path, std::uint32_t header_sample_count,
    std::span<const std::uint64_t> selected, DosageDecodeBuffers& buffers,
    const SampleMajorSlot& slot);

// Up to kCapacity decompressed blocks waiting to be written as consecutive columns of
// a sample-major matrix. Writing a batch row by row touches each row's cache line once
// per batch instead of once per variant.
class BgenDosageBatch {
 public:
  static constexpr std::size_t kCapacity = 16;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  // Takes the block by swapping buffers: `decompressed` gets a recycled buffer back, so
  // a read allocates nothing per variant once the buffers have grown.
  void push(std::vector<std::uint8_t>& decompressed);
  void clear() { count_ = 0; }
  std::span<const std::uint8_t> block(std::size_t k) const { return blocks_[k]; }

 private:
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::size_t count_ = 0;
};

// Writes the batch's blocks, in order, into columns first_column, first_column + 1, ...
// of a rows x width sample-major buffer (rows = the selected samples), applying the
// missing-data policy to blocks with missing samples. The first failing block in order
// gives the error. On success the batch is emptied. `scratch` holds the values of
// blocks that need the generic decoder.
Status flush_dosage_batch_into_sample_major(BgenDosageBatch& batch, std::string_view path,
                                            std::uint32_t header_sample_count,
                                            std::span<const std::uint64_t> selected,
                                            DosageDecodeBuffers& scratch, std::span<float> buffer,
                                            std::uint64_t rows, std::uint64_t width,
                                            std::uint64_t first_column, MissingDataPolicy policy);

}  // namespace tamsu::bgen
