/*
 * Decodes BGEN dosage and haplotype values for the common layouts (complete or stored-missing
 * unphased 8-bit, and complete phased 16-bit) through lookup tables built once per process. The
 * single-variant functions check that the selected samples fall inside the packed bytes and that
 * the pairs are probabilities, then write into vectors or into one column of a sample-major
 * matrix. A BgenDosageBatch holds up to kCapacity decompressed variants.
 * flush_dosage_batch_into_sample_major checks them in order and writes the slow ones at once. It
 * then writes every fast variant together, row by row, so that each sample's row of consecutive
 * columns is filled in one pass.
 */
#include "io/formats/bgen/decode/fast.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include "io/formats/bgen/decode/generic.hpp"

#include "core/platform.hpp"
#include "core/stop.hpp"

#if TAMSU_X86_SIMD
#include <immintrin.h>
#endif

namespace tamsu::bgen {

namespace {

// The dosage table by pair (x0 * 256 + x1), followed by the same dosages by the
// little-endian pair word (x0 | x1 << 8), which the hot loops index without
// rearranging bytes.
std::unique_ptr<float[]> build_unphased_8bit_tables() {
  // There are two tables of 65536 entries each, one per pair ordering.
  auto table = std::make_unique<float[]>(2 * 65536);
  for (std::uint32_t x0 = 0; x0 < 256; ++x0) {
    for (std::uint32_t x1 = 0; x1 < 256; ++x1) {
      const float p0 = static_cast<float>(x0) / 255.0f;
      const float p1 = static_cast<float>(x1) / 255.0f;
      // With p0 and p1 the first two probabilities and p2 = 1 − p0 − p1, the dosage is p1 + 2·p2.
      // For example, (255, 0) gives 0, (0, 255) gives 1, and (0, 0) gives 2. The clamp bounds the
      // result when x0 + x1 > 255 makes p2 negative.
      const float dosage = std::clamp(p1 + 2.0f * ((1.0f - p0) - p1), 0.0f, 2.0f);
      table[x0 * 256 + x1] = dosage;
      // The second table has the same dosage at 65536 plus the 16-bit little-endian load of the
      // two bytes, so a load_u16_le result indexes it directly.
      table[65536 + (x1 << 8 | x0)] = dosage;
    }
  }
  return table;
}

const float* unphased_8bit_tables() {
  // call_once builds each table exactly once, even when the first requests come from several
  // threads at the same time.
  static std::once_flag once;
  static std::unique_ptr<float[]> tables;
  std::call_once(once, [] { tables = build_unphased_8bit_tables(); });
  return tables.get();
}

// Indexed by the little-endian pair word.
const float* unphased_8bit_word_lut() { return unphased_8bit_tables() + 65536; }

// Whether some pair of the whole packed part sums above 255: pair sums of 16 bits are
// accumulated with OR, and a sum above 255 leaves a high byte set.
bool any_malformed_unphased_8bit_pair(std::span<const std::uint8_t> packed) {
  std::size_t i = 0;
  bool bad = false;
#if TAMSU_X86_SIMD
  // Each 16-bit lane holds one pair: x0 in the low byte and x1 in the high byte. Masking takes x0,
  // and a shift by 8 brings x1 down.
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  __m128i sums = _mm_setzero_si128();
  for (; i + 16 <= packed.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed.data() + i));
    // A lane's sum is at most 510, so it never carries into the next lane. The OR keeps any bit at
    // 256 or above once it has appeared. For example, 200 + 100 = 300 = 0x12C leaves a high byte
    // of 1.
    sums = _mm_or_si128(sums, _mm_add_epi16(_mm_and_si128(v, low_bytes), _mm_srli_epi16(v, 8)));
  }
  // The compare is all ones only where a lane's high byte is zero. Any movemask other than 0xFFFF
  // means some pair summed above 255.
  bad = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_srli_epi16(sums, 8), _mm_setzero_si128())) != 0xFFFF;
#else
  constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  std::uint64_t sums = 0;
  for (; i + 8 <= packed.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, packed.data() + i, 8);
    // The same lane trick on four pairs per 64-bit word. Each lane sum is at most 510, so the four
    // lanes stay separate.
    sums |= (word & kLowBytes) + ((word >> 8) & kLowBytes);
  }
  bad = (sums & ~kLowBytes) != 0;
#endif
  // Pairs left over after the wide loop, fewer than one chunk, are checked one at a time. A
  // trailing odd byte is ignored.
  for (; i + 2 <= packed.size(); i += 2) bad |= packed[i] + packed[i + 1] > 255;
  return bad;
}

// Whether the pairs of the selected samples of a complete unphased 8-bit block are
// probabilities (x0 + x1 <= 255). The whole block is checked in one cheap pass; only
// a block with some bad pair looks at the selected samples one by one.
bool selected_unphased_8bit_pairs_valid(const DecodedDosageVariant& block,
                                        std::span<const std::uint64_t> selected) {
  // A block with no bad pair anywhere needs no per-sample check, whichever samples were selected.
  if (!any_malformed_unphased_8bit_pair(block.packed)) return true;
  for (const std::uint64_t s : selected) {
    // Only a bad pair that belongs to a selected sample fails the read. Bad pairs of unselected
    // samples are tolerated.
    if (block.packed[2 * s] + block.packed[2 * s + 1] > 255) return false;
  }
  return true;
}

// x / 65535 for every 16-bit x, exactly as the division gives it, so that a table
// look-up replaces two divisions per sample without changing any value.
const double* phased_16bit_fractions() {
  static std::once_flag once;
  static std::unique_ptr<double[]> table;
  std::call_once(once, [] {
    table = std::make_unique<double[]>(65536);
    // Dividing once per word keeps each table value equal to the value the division would give in
    // the loop.
    for (std::uint32_t x = 0; x < 65536; ++x) table[x] = static_cast<double>(x) / 65535.0;
  });
  return table.get();
}

// clamp(2 - x0/65535 - x1/65535, 0, 2) of the pair word x0 | x1 << 16.
inline float phased_16bit_dosage(const double* fractions, std::uint32_t word) {
  // The low 16 bits are the first haplotype's value and the high 16 bits the second's. For
  // example, x0 = 65535 and x1 = 0 give 2 − 1 − 0 = 1.
  const double dosage = 2.0 - fractions[word & 0xFFFFu] - fractions[word >> 16];
  return static_cast<float>(std::clamp(dosage, 0.0, 2.0));
}

// The selected samples of a complete block of `bytes_per_sample` bytes per sample
// must lie inside its packed bytes; indices are increasing, so the last one decides.
Status check_selected_in_packed(std::string_view path, const DecodedDosageVariant& block,
                                std::span<const std::uint64_t> selected,
                                std::uint64_t bytes_per_sample) {
  // With nothing selected, nothing is read, so any block passes.
  if (selected.empty()) return ok_status();
  const std::uint64_t last = selected.back();
  std::uint64_t offset = 0;
  // Both offset = last·bytes and offset + bytes are guarded against wrapping. With last = 9 and 2
  // bytes per sample, the offset is 18, and the packed part needs at least 20 bytes.
  if (__builtin_mul_overflow(last, bytes_per_sample, &offset) ||
      offset > std::numeric_limits<std::uint64_t>::max() - bytes_per_sample) {
    return TamsuError::invalid_source(path, "bgen sample probability offset is out of range");
  }
  if (offset + bytes_per_sample > block.packed.size()) return packed_bytes_truncated(path);
  return ok_status();
}

bool is_fast_unphased(const DecodedDosageVariant& block) {
  // The block takes the fast unphased path only when no sample is missing and the pairs are 8-bit.
  return !block.any_missing && !block.phased && block.bits == 8;
}
// Unphased 8-bit with missing samples stored in place (plink2 writes them so): every
// sample's pair where a complete block has it.
bool is_stored_missing_unphased(const DecodedDosageVariant& block) {
  // Missing samples take up pair bytes here, so a sample's pair is still at 2·s. What those bytes
  // hold is not a probability.
  return block.any_missing && block.missing_stored && !block.phased && block.bits == 8;
}

// selected_unphased_8bit_pairs_valid for a block whose missing samples' pairs are not
// values: only the called selected samples must be probabilities.
bool selected_called_unphased_8bit_pairs_valid(const DecodedDosageVariant& block,
                                               std::span<const std::uint64_t> selected) {
  if (!any_malformed_unphased_8bit_pair(block.packed)) return true;
  for (const std::uint64_t s : selected) {
    // Missing selected samples are skipped: their bytes are not values, so they cannot make the
    // read fail.
    if (!block.is_missing(s) && block.packed[2 * s] + block.packed[2 * s + 1] > 255) return false;
  }
  return true;
}

bool any_selected_missing(const DecodedDosageVariant& block,
                          std::span<const std::uint64_t> selected) {
  for (const std::uint64_t s : selected) {
    if (block.is_missing(s)) return true;
  }
  return false;
}
bool is_fast_phased(const DecodedDosageVariant& block) {
  return !block.any_missing && block.phased && block.bits == 16;
}

// Calls write(k, dosage) for each selected sample of a complete unphased 8-bit block
// whose selected pairs are valid; false (nothing written) when one is malformed.
template <class Write>
bool for_each_unphased_8bit(const DecodedDosageVariant& block,
                            std::span<const std::uint64_t> selected, Write&& write) {
  // Validity is checked for all selected samples before the first write. A false return therefore
  // leaves the output untouched.
  if (!selected_unphased_8bit_pairs_valid(block, selected)) return false;
  const float* lut = unphased_8bit_word_lut();
  const std::uint8_t* packed = block.packed.data();
  for (std::size_t k = 0; k < selected.size(); ++k) {
    // Sample s's pair starts at byte 2·s. Its little-endian word indexes the word table directly.
    write(k, lut[load_u16_le(packed + 2 * selected[k])]);
  }
  return true;
}

template <class Write>
void for_each_phased_16bit(const DecodedDosageVariant& block,
                           std::span<const std::uint64_t> selected, Write&& write) {
  const double* fractions = phased_16bit_fractions();
  const std::uint8_t* packed = block.packed.data();
  for (std::size_t k = 0; k < selected.size(); ++k) {
    // Each phased sample takes 4 bytes: two 16-bit haplotype values read as one 32-bit word.
    write(k, phased_16bit_dosage(fractions, load_u32_le(packed + 4 * selected[k])));
  }
}

}  // namespace

const float* unphased_8bit_a1_dosage_lut() { return unphased_8bit_tables(); }

const float* phased_16bit_haplotype_lut() {
  static std::once_flag once;
  static std::unique_ptr<float[]> table;
  std::call_once(once, [] {
    table = std::make_unique<float[]>(65536);
    for (std::uint32_t x = 0; x < 65536; ++x) {
      // A haplotype's value is 1 − x/65535, clamped to [0, 1]. For example, x = 0 gives 1 and x =
      // 65535 gives 0.
      table[x] = static_cast<float>(std::clamp(1.0 - static_cast<double>(x) / 65535.0, 0.0, 1.0));
    }
  });
  return table.get();
}

Status decode_selected_called_phased_16bit_haplotypes(std::string_view path,
                                                     const DecodedDosageVariant& block,
                                                     std::span<const std::uint64_t> selected,
                                                     std::vector<float>& values,
                                                     std::vector<float>& sample_dosages) {
  TAMSU_TRY(check_selected_in_packed(path, block, selected, 4));
  const float* lut = phased_16bit_haplotype_lut();
  const std::uint8_t* packed = block.packed.data();
  // There are two values per sample, interleaved as h0 then h1 for sample k at 2k and 2k + 1.
  values.resize(2 * selected.size());
  sample_dosages.resize(selected.size());
  for (std::size_t k = 0; k < selected.size(); ++k) {
    const std::uint32_t word = load_u32_le(packed + 4 * selected[k]);
    const float h0 = lut[word & 0xFFFFu];
    const float h1 = lut[word >> 16];
    values[2 * k] = h0;
    values[2 * k + 1] = h1;
    // The sample's dosage is the sum of its haplotypes, capped at 2.
    sample_dosages[k] = std::min(h0 + h1, 2.0f);
  }
  return ok_status();
}

Status write_selected_called_phased_16bit_haplotypes(std::string_view path,
                                                    const DecodedDosageVariant& block,
                                                    std::span<const std::uint64_t> selected,
                                                    std::span<float> out) {
  // The output must already have exactly two slots per selected sample. Nothing is resized here.
  if (out.size() != 2 * selected.size()) {
    return TamsuError::internal("haplotype row count " + std::to_string(out.size()) +
                                " does not match " + std::to_string(selected.size()) + " samples");
  }
  TAMSU_TRY(check_selected_in_packed(path, block, selected, 4));
  const float* lut = phased_16bit_haplotype_lut();
  const std::uint8_t* packed = block.packed.data();
  for (std::size_t k = 0; k < selected.size(); ++k) {
    const std::uint32_t word = load_u32_le(packed + 4 * selected[k]);
    out[2 * k] = lut[word & 0xFFFFu];
    out[2 * k + 1] = lut[word >> 16];
  }
  return ok_status();
}

Status validate_sample_major_slot_shape(const SampleMajorSlot& slot, std::uint64_t value_count) {
  // Each row of the slot is one selected sample, so the value count must equal the row count.
  if (value_count != slot.rows) {
    return TamsuError::internal("variant value count " + std::to_string(value_count) +
                                " does not match sample count " + std::to_string(slot.rows));
  }
  std::uint64_t cells = 0;
  // rows · width is computed with an overflow check before it is compared against the buffer's
  // size.
  if (__builtin_mul_overflow(slot.rows, slot.width, &cells)) {
    return TamsuError::internal("sample-major dense matrix shape is out of range");
  }
  if (slot.buffer.size() != cells) {
    return TamsuError::internal("sample-major dense buffer does not match declared shape");
  }
  // The column receives one value per row, at row·width + column. It must lie inside a row.
  if (slot.column >= slot.width) {
    return TamsuError::internal("sample-major variant index is outside row width");
  }
  return ok_status();
}

Status decode_selected_called_unphased_8bit_a1_dosages(std::string_view path,
                                                       const DecodedDosageVariant& block,
                                                       std::span<const std::uint64_t> selected,
                                                       std::vector<float>& values) {
  TAMSU_TRY(check_selected_in_packed(path, block, selected, 2));
  values.resize(selected.size());
  float* out = values.data();
  // A malformed selected pair stops the decode with the values already resized but unwritten.
  if (!for_each_unphased_8bit(block, selected, [&](std::size_t k, float d) { out[k] = d; })) {
    return malformed_probability_values(path);
  }
  return ok_status();
}

Status decode_selected_called_phased_16bit_a1_dosages(std::string_view path,
                                                      const DecodedDosageVariant& block,
                                                      std::span<const std::uint64_t> selected,
                                                      std::vector<float>& values) {
  TAMSU_TRY(check_selected_in_packed(path, block, selected, 4));
  values.resize(selected.size());
  float* out = values.data();
  for_each_phased_16bit(block, selected, [&](std::size_t k, float d) { out[k] = d; });
  return ok_status();
}

Result<DosageFilterCounts> decode_selected_called_unphased_8bit_a1_dosages_with_counts(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, std::vector<float>& values) {
  TAMSU_TRY(decode_selected_called_unphased_8bit_a1_dosages(path, block, selected, values));
  DosageFilterCounts counts;
  // The sum is accumulated in double across all selected samples. Every selected sample counts as
  // called, because this path only serves blocks with no missing samples.
  for (const float value : values) counts.sum += static_cast<double>(value);
  counts.called = selected.size();
  return counts;
}

Result<DosageFilterCounts> decode_selected_called_phased_16bit_a1_dosages_with_counts(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, std::vector<float>& values) {
  TAMSU_TRY(check_selected_in_packed(path, block, selected, 4));
  values.resize(selected.size());
  float* out = values.data();
  DosageFilterCounts counts;
  // The values and the running sum are produced in the same pass.
  for_each_phased_16bit(block, selected, [&](std::size_t k, float d) {
    out[k] = d;
    counts.sum += static_cast<double>(d);
  });
  counts.called = selected.size();
  return counts;
}

Status decode_selected_unphased_8bit_a1_dosages(std::string_view path,
                                                const DecodedDosageVariant& block,
                                                std::span<const std::uint64_t> selected,
                                                std::vector<float>& values,
                                                std::vector<std::uint64_t>& missing) {
  // This path serves unphased 8-bit blocks that have missing samples. It walks every sample in
  // order, because where a sample's pair sits depends on whether earlier missing samples took
  // bytes.
  const float* lut = unphased_8bit_word_lut();
  const std::uint8_t* packed = block.packed.data();
  const std::uint64_t packed_size = block.packed.size();
  values.resize(selected.size());
  missing.clear();
  std::uint64_t position = 0;
  std::size_t next = 0;
  for (std::uint64_t s = 0; s < block.sample_count && next < selected.size(); ++s) {
    // Selected indices are matched one at a time in increasing order. next points to the next
    // sample still wanted.
    const bool wanted = selected[next] == s;
    if (block.is_missing(s)) {
      // A stored missing sample still takes its 2 bytes. An unstored one takes none, so later
      // pairs move up.
      if (block.missing_stored) position += 2;
      if (wanted) {
        // Each missing selected sample is recorded by its output index k and given a placeholder 0
        // until the missing policy runs.
        missing.push_back(next);
        values[next++] = 0.0f;
      }
      continue;
    }
    // Every called sample's pair, wanted or not, must be present before the walk moves past it.
    if (position + 2 > packed_size) return packed_bytes_truncated(path);
    if (wanted) {
      // Only wanted pairs are checked and looked up. Unwanted called pairs only advance the
      // position.
      if (packed[position] + packed[position + 1] > 255) return malformed_probability_values(path);
      values[next++] = lut[load_u16_le(packed + position)];
    }
    position += 2;
  }
  // Selected samples not reached before the block's samples ran out mean the block is shorter than
  // the selection.
  if (next < selected.size()) return packed_bytes_truncated(path);
  return ok_status();
}

Status decode_selected_called_unphased_8bit_a1_dosages_into_sample_major_slot(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, const SampleMajorSlot& slot) {
  TAMSU_TRY(validate_sample_major_slot_shape(slot, selected.size()));
  TAMSU_TRY(check_selected_in_packed(path, block, selected, 2));
  // An empty selection leaves the slot untouched. With no rows, the buffer may have no storage to
  // index.
  if (selected.empty()) return ok_status();
  // The values go down one column, one row apart: sample k lands at column + k·width.
  float* out = slot.buffer.data() + slot.column;
  const std::uint64_t width = slot.width;
  if (!for_each_unphased_8bit(block, selected,
                              [&](std::size_t k, float d) { out[k * width] = d; })) {
    return malformed_probability_values(path);
  }
  return ok_status();
}

Status decode_selected_called_phased_16bit_a1_dosages_into_sample_major_slot(
    std::string_view path, const DecodedDosageVariant& block,
    std::span<const std::uint64_t> selected, const SampleMajorSlot& slot) {
  TAMSU_TRY(validate_sample_major_slot_shape(slot, selected.size()));
  TAMSU_TRY(check_selected_in_packed(path, block, selected, 4));
  if (selected.empty()) return ok_status();
  float* out = slot.buffer.data() + slot.column;
  const std::uint64_t width = slot.width;
  for_each_phased_16bit(block, selected, [&](std::size_t k, float d) { out[k * width] = d; });
  return ok_status();
}

Result<bool> try_decode_buffered_dosage_values_into_sample_major_slot(
    std::string_view path, std::uint32_t header_sample_count,
    std::span<const std::uint64_t> selected, DosageDecodeBuffers& buffers,
    const SampleMajorSlot& slot) {
  // Decode errors are returned as errors. A successful decode of a layout without a fast path
  // returns false, leaving the caller to decode it another way.
  TAMSU_ASSIGN_OR_RETURN(
      const DecodedDosageVariant block,
      DecodedDosageVariant::decode(path, buffers.payload.decompressed, header_sample_count));
  if (is_fast_unphased(block)) {
    TAMSU_TRY(decode_selected_called_unphased_8bit_a1_dosages_into_sample_major_slot(
        path, block, selected, slot));
    return true;
  }
  if (is_fast_phased(block)) {
    TAMSU_TRY(decode_selected_called_phased_16bit_a1_dosages_into_sample_major_slot(
        path, block, selected, slot));
    return true;
  }
  return false;
}

void BgenDosageBatch::push(std::vector<std::uint8_t>& decompressed) {
  // Pushing into a full batch is a programming error and panics instead of returning a status.
  if (full()) panic("bgen dosage batch is full");
  // A new slot is added only the first time this position is used. After that, the slots are kept
  // and reused.
  if (blocks_.size() == count_) blocks_.emplace_back();
  // swap moves the variant's bytes into the slot and hands the caller the slot's old buffer, so
  // both allocations keep being reused.
  blocks_[count_].swap(decompressed);
  ++count_;
}

namespace {

// The fast blocks of a batch, decoded row by row.
struct FastColumns {
  // The packed bytes of each fast unphased block, in the order the blocks were added.
  std::array<const std::uint8_t*, BgenDosageBatch::kCapacity> unphased{};
  // The output column of each entry in unphased, in the same order.
  std::array<std::uint64_t, BgenDosageBatch::kCapacity> unphased_column{};
  // The missing/ploidy bytes of each unphased block; when some block has missing
  // samples to write as NaN, a sample's values where its byte's sign bit is set are NaN.
  std::array<const std::uint8_t*, BgenDosageBatch::kCapacity> unphased_ploidy{};
  // Set when any block in the batch asks for missing samples as NaN. It then switches on marking
  // for every unphased column.
  bool unphased_missing = false;
  float nan = missing_nan_value();
  // The number of filled entries in each unphased array.
  std::size_t unphased_count = 0;
  // The packed bytes of each fast phased block, with its columns and count beside it.
  std::array<const std::uint8_t*, BgenDosageBatch::kCapacity> phased{};
  std::array<std::uint64_t, BgenDosageBatch::kCapacity> phased_column{};
  std::size_t phased_count = 0;
};

// One row's values of n unphased 8-bit blocks (pairs already checked), stored as one
// run.
template <std::size_t N>
[[gnu::always_inline]] inline void decode_unphased_run(const std::uint8_t* const* blocks,
                                                       std::size_t n, std::uint64_t offset,
                                                       const float* lut, float* row) {
  // A nonzero N fixes the count at compile time, so the loop can be unrolled, and n is then
  // ignored. N = 0 uses n.
  const std::size_t count = N != 0 ? N : n;
  for (std::size_t e = 0; e < count; ++e) row[e] = lut[load_u16_le(blocks[e] + offset)];
}

// Sets the values of sample s that its blocks mark missing to NaN in one row's run.
[[gnu::always_inline]] inline void mark_missing_in_run(const FastColumns& fast, std::uint64_t s,
                                                       float* row) {
  // Bit 7 of a sample's byte in a block marks the sample missing in that block.
  for (std::size_t e = 0; e < fast.unphased_count; ++e) {
    // Without a branch: a missing sample is one in six or so, unpredictably.
    row[e] = (fast.unphased_ploidy[e][s] & 0x80u) != 0 ? fast.nan : row[e];
  }
}

#if TAMSU_X86_SIMD
// A full batch whose rows start on cache lines: each row's 16 values are one whole
// line of a buffer being filled for the first time, written with streaming stores that
// skip reading the line in.
__attribute__((target("avx2"))) Status write_unphased_lines_streaming(
    const FastColumns& fast, std::span<const std::uint64_t> selected, std::uint64_t width,
    const float* lut, float* base) {
  // kCapacity floats make up one 64-byte line of a row: 16 floats of 4 bytes each.
  constexpr std::size_t kLine = BgenDosageBatch::kCapacity;
  alignas(32) float line[kLine];
  Status stopped = ok_status();
  for (std::size_t r = 0; r < selected.size(); ++r) {
    // A requested stop ends the loop. The fence below still runs, so the stores already issued are
    // ordered before the return.
    stopped = check_stop_at_row(r);
    if (!stopped.ok()) break;
    decode_unphased_run<kLine>(fast.unphased.data(), kLine, 2 * selected[r], lut, line);
    __m256 low = _mm256_load_ps(line);
    __m256 high = _mm256_load_ps(line + 8);
    // NaN blending only runs when some block asked for NaN. Otherwise the line is stored as
    // decoded.
    if (fast.unphased_missing) {
      // The 16 blocks' bytes of this sample, sign-extended: a set sign bit selects NaN.
      alignas(16) std::uint8_t bytes[kLine];
      // The bytes are gathered into a 16-byte aligned array, which is what _mm_load_si128
      // requires.
      for (std::size_t e = 0; e < kLine; ++e) bytes[e] = fast.unphased_ploidy[e][selected[r]];
      const __m128i flags = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
      const __m256 nan = _mm256_set1_ps(fast.nan);
      // Sign extension to 32 bits turns a byte with bit 7 set into a lane with its sign bit set,
      // and blendv chooses NaN by each lane's sign bit. The upper eight bytes are shifted down for
      // the high half.
      low = _mm256_blendv_ps(low, nan, _mm256_castsi256_ps(_mm256_cvtepi8_epi32(flags)));
      high = _mm256_blendv_ps(
          high, nan, _mm256_castsi256_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(flags, 8))));
    }
    float* row = base + r * width;
    // Streaming stores need 32-byte alignment. This holds because base is 64-byte aligned and
    // width is a multiple of 16.
    _mm256_stream_ps(row, low);
    _mm256_stream_ps(row + 8, high);
  }
  // Streaming stores are weakly ordered. The fence makes them visible before the caller reads the
  // buffer.
  _mm_sfence();
  return stopped;
}
#endif

// Writes every fast block of the batch, row by row.
Status write_fast_columns(const FastColumns& fast, std::span<const std::uint64_t> selected,
                        std::uint64_t width, float* out) {
  const float* lut = unphased_8bit_word_lut();
  const std::size_t rows = selected.size();
  // The columns are first_column + k in increasing order, so last − first = count − 1 means they
  // form one unbroken run. For example, columns 5, 6 and 7 give 7 − 5 = 2 = 3 − 1.
  const bool contiguous_unphased =
      fast.phased_count == 0 && fast.unphased_count > 0 &&
      fast.unphased_column[fast.unphased_count - 1] - fast.unphased_column[0] ==
          fast.unphased_count - 1;
  if (contiguous_unphased) {
    float* base = out + fast.unphased_column[0];
#if TAMSU_X86_SIMD
    // The static local checks the CPU once for the whole process.
    static const bool have_avx2 = __builtin_cpu_supports("avx2");
    // The streaming path needs a full batch, a 64-byte aligned start, and a width that is a
    // multiple of 16 floats, so that every row's run starts a new line.
    if (have_avx2 && fast.unphased_count == BgenDosageBatch::kCapacity &&
        reinterpret_cast<std::uintptr_t>(base) % 64 == 0 && width % 16 == 0) {
      return write_unphased_lines_streaming(fast, selected, width, lut, base);
    }
#endif
    // A full batch takes the unrolled fixed-size decode. A partial batch takes the loop sized at
    // run time below.
    if (fast.unphased_count == BgenDosageBatch::kCapacity) {
      for (std::size_t r = 0; r < rows; ++r) {
        TAMSU_TRY(check_stop_at_row(r));
        decode_unphased_run<BgenDosageBatch::kCapacity>(fast.unphased.data(), 0, 2 * selected[r],
                                                        lut, base + r * width);
        if (fast.unphased_missing) mark_missing_in_run(fast, selected[r], base + r * width);
      }
      return ok_status();
    }
    for (std::size_t r = 0; r < rows; ++r) {
      TAMSU_TRY(check_stop_at_row(r));
      decode_unphased_run<0>(fast.unphased.data(), fast.unphased_count, 2 * selected[r], lut,
                             base + r * width);
      if (fast.unphased_missing) mark_missing_in_run(fast, selected[r], base + r * width);
    }
    return ok_status();
  }
  // Reached with unphased blocks that are not one run, or with no unphased blocks at all. The
  // caller passes at least one fast block, so with unphased_count zero the phased index below
  // exists.
  const double* fractions = phased_16bit_fractions();
  const bool contiguous_phased =
      fast.unphased_count == 0 && fast.phased_column[fast.phased_count - 1] -
                                          fast.phased_column[0] == fast.phased_count - 1;
  if (contiguous_phased) {
    float* base = out + fast.phased_column[0];
    for (std::size_t r = 0; r < rows; ++r) {
      TAMSU_TRY(check_stop_at_row(r));
      float* row = base + r * width;
      const std::uint64_t offset = 4 * selected[r];
      for (std::size_t e = 0; e < fast.phased_count; ++e) {
        row[e] = phased_16bit_dosage(fractions, load_u32_le(fast.phased[e] + offset));
      }
    }
    return ok_status();
  }
  // This is the mixed or scattered case. Each value goes to its own column, and the missing sign
  // bit is tested per value.
  for (std::size_t r = 0; r < rows; ++r) {
    TAMSU_TRY(check_stop_at_row(r));
    float* row = out + r * width;
    const std::uint64_t s = selected[r];
    for (std::size_t e = 0; e < fast.unphased_count; ++e) {
      const float value = lut[load_u16_le(fast.unphased[e] + 2 * s)];
      row[fast.unphased_column[e]] =
          fast.unphased_missing && (fast.unphased_ploidy[e][s] & 0x80u) != 0 ? fast.nan : value;
    }
    for (std::size_t e = 0; e < fast.phased_count; ++e) {
      row[fast.phased_column[e]] =
          phased_16bit_dosage(fractions, load_u32_le(fast.phased[e] + 4 * s));
    }
  }
  return ok_status();
}

}  // namespace

Status flush_dosage_batch_into_sample_major(BgenDosageBatch& batch, std::string_view path,
                                            std::uint32_t header_sample_count,
                                            std::span<const std::uint64_t> selected,
                                            DosageDecodeBuffers& scratch, std::span<float> buffer,
                                            std::uint64_t rows, std::uint64_t width,
                                            std::uint64_t first_column, MissingDataPolicy policy) {
  // An empty batch writes nothing and is left as it is.
  const std::size_t count = batch.size();
  if (count == 0) return ok_status();
  std::uint64_t last_column = 0;
  // All columns of the batch run from first_column to first_column + count − 1. Validating the
  // slot with the last column proves that every column fits in a row.
  if (__builtin_add_overflow(first_column, count - 1, &last_column)) {
    return TamsuError::internal("sample-major variant index is outside row width");
  }
  TAMSU_TRY(validate_sample_major_slot_shape(SampleMajorSlot{buffer, rows, width, last_column},
                                             selected.size()));

  // Blocks are checked, and those that need the generic decoder written, in order, so
  // that the first failing block gives the error; the fast blocks, whose values cannot
  // fail once checked, are then written together row by row.
  FastColumns fast;
  for (std::size_t k = 0; k < count; ++k) {
    TAMSU_ASSIGN_OR_RETURN(const DecodedDosageVariant block,
                           DecodedDosageVariant::decode(path, batch.block(k), header_sample_count));
    const std::uint64_t column = first_column + k;
    if (is_fast_unphased(block)) {
      // A fast block's range and pairs are checked now. Its values cannot fail later, when the
      // fast columns are written.
      TAMSU_TRY(check_selected_in_packed(path, block, selected, 2));
      if (!selected_unphased_8bit_pairs_valid(block, selected)) {
        return malformed_probability_values(path);
      }
      fast.unphased_ploidy[fast.unphased_count] = block.ploidy.data();
      fast.unphased_column[fast.unphased_count] = column;
      fast.unphased[fast.unphased_count++] = block.packed.data();
      continue;
    }
    // Missing samples stored in place take the row-by-row path too, as NaN or as the
    // refusal; an imputed mean needs the variant's values first.
    if (is_stored_missing_unphased(block) && policy != MissingDataPolicy::impute) {
      TAMSU_TRY(check_selected_in_packed(path, block, selected, 2));
      if (!selected_called_unphased_8bit_pairs_valid(block, selected)) {
        return malformed_probability_values(path);
      }
      const bool nan = policy == MissingDataPolicy::nan;
      // Under any policy other than NaN or impute, one missing selected sample refuses the read,
      // before anything of this block is written.
      if (!nan && any_selected_missing(block, selected)) {
        return TamsuError::missing_data("missing genotype calls are present in retained data");
      }
      // Under the refusal no selected sample is missing: nothing is marked.
      fast.unphased_ploidy[fast.unphased_count] = block.ploidy.data();
      // NaN marking stays on once any block asks for it. A block with no missing samples has no
      // sign bit set in its bytes, so marking leaves its values unchanged.
      fast.unphased_missing = fast.unphased_missing || nan;
      fast.unphased_column[fast.unphased_count] = column;
      fast.unphased[fast.unphased_count++] = block.packed.data();
      continue;
    }
    if (is_fast_phased(block)) {
      TAMSU_TRY(check_selected_in_packed(path, block, selected, 4));
      fast.phased_column[fast.phased_count] = column;
      fast.phased[fast.phased_count++] = block.packed.data();
      continue;
    }
    // Unphased 8-bit blocks left here have unstored missing samples or fall under impute, and they
    // get the walking decoder. Every other layout goes to the generic decoder.
    if (!block.phased && block.bits == 8) {
      TAMSU_TRY(decode_selected_unphased_8bit_a1_dosages(path, block, selected, scratch.values,
                                                         scratch.missing));
    } else {
      TAMSU_TRY(
          decode_generic_dosage_values(path, block, selected, scratch.values, scratch.missing));
    }
    // The policy runs per variant on the scratch values. The variant is then written into its
    // column before the next block is decoded.
    TAMSU_TRY(apply_dense_missing_policy_to_variant(scratch.values, scratch.missing, policy));
    TAMSU_TRY(write_sample_major_variant_slot(buffer, rows, width, column, scratch.values));
  }
  // Without rows there is nothing to write (and the buffer may have no storage).
  if (fast.unphased_count + fast.phased_count > 0 && !selected.empty()) {
    TAMSU_TRY(write_fast_columns(fast, selected, width, buffer.data()));
  }
  // The batch is cleared only after every block has been written. An error returns earlier and
  // leaves the blocks in place.
  batch.clear();
  return ok_status();
}

}  // namespace tamsu::bgen
