#include "io/hardcall/batch.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "io/hardcall/counts.hpp"
#include "core/platform.hpp"
#include "core/stop.hpp"

#if TAMSU_X86_SIMD
#include <immintrin.h>
#endif

namespace tamsu {

namespace {

// The reference form: expand each entry, apply the policy, write its column.
template <OutputValue T>
Status flush_value_by_value(HardcallBatch& batch, std::span<const std::uint64_t> selected,
                            std::uint64_t selected_count, std::uint64_t& next_slot,
                            std::uint64_t variant_count, std::span<T> matrix_values,
                            MissingDataPolicy policy, std::vector<float>& values,
                            std::vector<std::uint64_t>& missing) {
  for (std::size_t k = 0; k < batch.entries.size(); ++k) {
    batch.entries[k].expand_selected(selected, values, missing);
    TAMSU_TRY(apply_dense_missing_policy_to_variant(values, missing, policy));
    TAMSU_TRY(write_sample_major_variant_slot(matrix_values, selected_count, variant_count,
                                              next_slot + k, values));
  }
  next_slot += batch.entries.size();
  batch.clear();
  return ok_status();
}

// Whether every column write of the batch would succeed, and every selected sample
// lies inside the words: then the whole batch can be written in one pass. Sets
// `identity` when the selection is every sample in order.
bool batch_fits(const HardcallBatch& batch, std::span<const std::uint64_t> selected,
                std::uint64_t selected_count, std::uint64_t next_slot, std::uint64_t width,
                std::size_t matrix_size, bool& identity) {
  std::uint64_t cells = 0;
  if (batch.entries.size() > kHardcallBatchCapacity || selected.size() != selected_count ||
      __builtin_mul_overflow(selected_count, width, &cells) || cells != matrix_size ||
      next_slot > width || batch.entries.size() > width - next_slot) {
    return false;
  }
  const std::uint64_t words = packed_word_count(batch.sample_count);
  for (const PackedHardcalls& entry : batch.entries) {
    if (entry.words.size() != words || entry.sample_count != batch.sample_count) return false;
  }
  identity = selected.size() == batch.sample_count;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (selected[i] / kSamplesPerWord >= words) return false;
    identity = identity && selected[i] == i;
  }
  return true;
}

HardcallCounts count_selected_codes(const PackedHardcalls& calls,
                                    std::span<const std::uint64_t> selected, bool identity) {
  if (identity) return count_packed_hardcalls(calls, selected, true).value();
  std::uint64_t by_code[4] = {0, 0, 0, 0};
  for (const std::uint64_t s : selected) {
    ++by_code[(calls.words[s / kSamplesPerWord] >> (2 * (s % kSamplesPerWord))) & 3];
  }
  return HardcallCounts{by_code[0], by_code[1], by_code[2], by_code[3]};
}

// One row's values for `count` consecutive entries.
template <OutputValue T>
void decode_row(const std::uint32_t* half, const T* replacement, unsigned shift,
                std::size_t count, T* row) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t code = (half[k] >> shift) & 3u;
    row[k] = code == 3 ? replacement[k] : static_cast<T>(code);
  }
}

#if TAMSU_X86_SIMD
// The same eight entries per instruction (the remainder of a partial batch one by one).
// A row's batch columns are whole cache lines of a buffer being filled for the first
// time, so line-aligned rows are written with streaming stores, which skip reading the
// lines in first.
__attribute__((target("avx2"))) void decode_row_avx2(const std::uint32_t* half,
                                                     const float* replacement, unsigned shift,
                                                     std::size_t count, float* row) {
  // Streaming stores pay off only for whole cache lines (16 floats).
  const bool stream = reinterpret_cast<std::uintptr_t>(row) % 64 == 0 && count % 16 == 0;
  const __m128i shift_count = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m256i three = _mm256_set1_epi32(3);
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half + k));
    const __m256i code = _mm256_and_si256(_mm256_srl_epi32(words, shift_count), three);
    const __m256 missing = _mm256_castsi256_ps(_mm256_cmpeq_epi32(code, three));
    const __m256 value =
        _mm256_blendv_ps(_mm256_cvtepi32_ps(code), _mm256_loadu_ps(replacement + k), missing);
    if (stream) {
      _mm256_stream_ps(row + k, value);
    } else {
      _mm256_storeu_ps(row + k, value);
    }
  }
  decode_row(half + k, replacement + k, shift, count - k, row + k);
}

bool have_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// The vector form serves float32; the other types take the scalar loop, which the
// compiler vectorises for their narrower or wider lanes.
template <OutputValue T>
void decode_row_best(const std::uint32_t* half, const T* replacement, unsigned shift,
                     std::size_t count, T* row) {
#if TAMSU_X86_SIMD
  if constexpr (std::is_same_v<T, float>) {
    if (have_avx2()) {
      decode_row_avx2(half, replacement, shift, count, row);
      return;
    }
  }
#endif
  decode_row(half, replacement, shift, count, row);
}

// A keep list: one row at a time, its batch columns contiguous.
template <OutputValue T>
Status decode_selected(const HardcallBatch& batch, std::size_t entries, const T* replacement,
                       std::span<const std::uint64_t> selected, std::uint64_t width,
                       std::uint64_t slot, T* out) {
  for (std::size_t r = 0; r < selected.size(); ++r) {
    TAMSU_TRY(check_stop_at_row(r));
    const std::uint64_t s = selected[r];
    const std::uint64_t w = s / kSamplesPerWord;
    const unsigned shift = 2 * (s % kSamplesPerWord);
    T* row = out + r * width + slot;
    for (std::size_t k = 0; k < entries; ++k) {
      const std::uint64_t code = (batch.entries[k].words[w] >> shift) & 3;
      row[k] = code == 3 ? replacement[k] : static_cast<T>(code);
    }
  }
  return ok_status();
}

// The replacement values of a batch in the output type.
template <OutputValue T>
void store_replacements(std::span<const float> replacements, T* out) {
  store_values(replacements, out);
}

}  // namespace

Result<float> missing_call_replacement(const HardcallCounts& counts, std::uint64_t rows,
                                       MissingDataPolicy policy) {
  if (counts.missing == 0) return 0.0f;
  switch (policy) {
    case MissingDataPolicy::raise:
      return TamsuError::missing_data("missing genotype calls are present in retained data");
    case MissingDataPolicy::nan: return missing_nan_value();
    case MissingDataPolicy::impute: {
      if (counts.missing == rows) return TamsuError::missing_data("cannot impute all-missing variant");
      return imputed_mean(static_cast<double>(counts.c1 + 2 * counts.c2), rows - counts.missing);
    }
  }
  return TamsuError::internal("unknown missing-data policy");
}

// Takes the word for 32 samples from every entry, then writes those 32 rows, each as
// one contiguous run of the entries' columns. (Writing column by column instead strides
// by the row width, and the rows' cache lines then collide.) The words are split into
// 32-bit halves of 16 samples, and the value of a code is the code itself except for
// code 3 (missing), which takes the entry's replacement.
template <OutputValue T>
Status write_packed_columns(std::span<const std::uint64_t* const> entries,
                            std::span<const float> replacements, std::uint64_t rows,
                            std::uint64_t width, std::uint64_t slot, T* out) {
  const std::size_t count = std::min(entries.size(), kHardcallBatchCapacity);
  // float32 reads the replacements as they are; the other types convert them once.
  T converted[kHardcallBatchCapacity];
  const T* replacement = converted;
  if constexpr (std::is_same_v<T, float>) {
    replacement = replacements.data();
  } else {
    store_replacements(replacements.first(std::min(replacements.size(), count)), converted);
  }
  const std::uint64_t words = packed_word_count(rows);
  std::uint32_t low_half[kHardcallBatchCapacity];
  std::uint32_t high_half[kHardcallBatchCapacity];
  Status stopped = ok_status();
  constexpr std::uint64_t kWordsBetweenStopChecks = kRowsBetweenStopChecks / kSamplesPerWord;
  for (std::uint64_t w = 0; w < words; ++w) {
    if (w % kWordsBetweenStopChecks == kWordsBetweenStopChecks - 1) {
      stopped = check_stop();
      if (!stopped.ok()) break;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t word = entries[k][w];
      low_half[k] = static_cast<std::uint32_t>(word);
      high_half[k] = static_cast<std::uint32_t>(word >> 32);
    }
    const std::uint64_t first = w * kSamplesPerWord;
    const std::uint64_t rows_here = std::min<std::uint64_t>(kSamplesPerWord, rows - first);
    for (std::uint64_t j = 0; j < rows_here; ++j) {
      const std::uint32_t* half = j < 16 ? low_half : high_half;
      decode_row_best(half, replacement, 2 * static_cast<unsigned>(j % 16), count,
                      out + (first + j) * width + slot);
    }
  }
#if TAMSU_X86_SIMD
  // Order the streaming stores before anything that reads the buffer.
  if constexpr (std::is_same_v<T, float>) {
    if (have_avx2()) _mm_sfence();
  }
#endif
  return stopped;
}

HardcallBatch HardcallBatch::new_batch(std::uint64_t sample_count) {
  HardcallBatch batch;
  batch.sample_count = sample_count;
  batch.entries.reserve(kHardcallBatchCapacity);
  batch.recycled_.reserve(kHardcallBatchCapacity);
  return batch;
}

void HardcallBatch::push(const PackedHardcalls& calls) {
  PackedHardcalls& entry = entries.emplace_back();
  if (!recycled_.empty()) {
    entry = std::move(recycled_.back());
    recycled_.pop_back();
  }
  entry.copy_from(calls);
}

void HardcallBatch::clear() {
  for (PackedHardcalls& entry : entries) recycled_.push_back(std::move(entry));
  entries.clear();
}

template <OutputValue T>
Status flush_hardcall_batch_into_sample_major(HardcallBatch& batch,
                                              std::span<const std::uint64_t> selected,
                                              std::uint64_t selected_count,
                                              std::uint64_t& next_slot,
                                              std::uint64_t variant_count,
                                              std::span<T> matrix_values,
                                              MissingDataPolicy policy,
                                              std::vector<float>& values,
                                              std::vector<std::uint64_t>& missing) {
  if (batch.entries.empty()) return ok_status();
  bool identity = false;
  if (!batch_fits(batch, selected, selected_count, next_slot, variant_count,
                  matrix_values.size(), identity)) {
    return flush_value_by_value(batch, selected, selected_count, next_slot, variant_count,
                                matrix_values, policy, values, missing);
  }
  // Same results as the value-by-value form: the entries before the first one whose
  // policy fails are written, then that error is returned.
  float replacement[kHardcallBatchCapacity];
  const std::uint64_t* entry_words[kHardcallBatchCapacity];
  std::size_t ready = 0;
  std::optional<TamsuError> failure;
  for (; ready < batch.entries.size(); ++ready) {
    Result<float> planned = missing_call_replacement(
        count_selected_codes(batch.entries[ready], selected, identity), selected_count, policy);
    if (!planned.ok()) {
      failure = std::move(planned).error();
      break;
    }
    replacement[ready] = planned.value();
    entry_words[ready] = batch.entries[ready].words.data();
  }
  if (identity) {
    TAMSU_TRY(write_packed_columns(std::span(entry_words, ready), std::span(replacement, ready),
                                   selected_count, variant_count, next_slot,
                                   matrix_values.data()));
  } else {
    T stored[kHardcallBatchCapacity];
    store_replacements(std::span<const float>(replacement, ready), stored);
    TAMSU_TRY(decode_selected(batch, ready, stored, selected, variant_count, next_slot,
                              matrix_values.data()));
  }
  if (failure) return std::move(*failure);
  next_slot += batch.entries.size();
  batch.clear();
  return ok_status();
}

#define TAMSU_HARDCALL_BATCH_WRITERS(T)                                                        \
  template Status flush_hardcall_batch_into_sample_major(                                     \
      HardcallBatch&, std::span<const std::uint64_t>, std::uint64_t, std::uint64_t&,           \
      std::uint64_t, std::span<T>, MissingDataPolicy, std::vector<float>&,                     \
      std::vector<std::uint64_t>&);                                                            \
  template Status write_packed_columns(std::span<const std::uint64_t* const>,                 \
                                       std::span<const float>, std::uint64_t, std::uint64_t,   \
                                       std::uint64_t, T*);
TAMSU_HARDCALL_BATCH_WRITERS(float)
TAMSU_HARDCALL_BATCH_WRITERS(double)
TAMSU_HARDCALL_BATCH_WRITERS(std::int8_t)
#undef TAMSU_HARDCALL_BATCH_WRITERS

}  // namespace tamsu
