// Up to 64 decoded variants waiting to be written into a sample-major dense matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "io/hardcall/counts.hpp"
#include "io/hardcall/packed.hpp"
#include "io/read/matrix.hpp"

namespace tamsu {

inline constexpr std::size_t kHardcallBatchCapacity = 64;

struct HardcallBatch {
  std::vector<PackedHardcalls> entries;
  std::uint64_t sample_count = 0;

  static HardcallBatch new_batch(std::uint64_t sample_count);

  bool full() const { return entries.size() >= kHardcallBatchCapacity; }
  // Stores an exactly sized copy, so the caller may reuse its decode buffer at once.
  void push(const PackedHardcalls& calls);
  void clear();

 private:
  // Word buffers of cleared entries, reused by later pushes so that a read does not
  // allocate per variant.
  std::vector<PackedHardcalls> recycled_;
};

// Writes each entry, in order, as the next column of a sample-major matrix of
// `variant_count` columns (one row per selected sample). On the first error the
// columns already written stay written, `next_slot` is unchanged and the batch keeps
// its entries; on success `next_slot` advances by the entry count and the batch is
// emptied. `values` and `missing` are the caller's reusable scratch lists. The matrix
// is float32, float64 or int8 (core/values.hpp).
template <OutputValue T>
Status flush_hardcall_batch_into_sample_major(HardcallBatch& batch,
                                              std::span<const std::uint64_t> selected,
                                              std::uint64_t selected_count,
                                              std::uint64_t& next_slot,
                                              std::uint64_t variant_count,
                                              std::span<T> matrix_values,
                                              MissingDataPolicy policy,
                                              std::vector<float>& values,
                                              std::vector<std::uint64_t>& missing);
// The float32 form, which takes any contiguous float buffer.
inline Status flush_hardcall_batch_into_sample_major(
    HardcallBatch& batch, std::span<const std::uint64_t> selected, std::uint64_t selected_count,
    std::uint64_t& next_slot, std::uint64_t variant_count, std::span<float> matrix_values,
    MissingDataPolicy policy, std::vector<float>& values, std::vector<std::uint64_t>& missing) {
  return flush_hardcall_batch_into_sample_major<float>(batch, selected, selected_count, next_slot,
                                                       variant_count, matrix_values, policy,
                                                       values, missing);
}

// The value a missing call of one variant takes under the policy, from its counts over
// the `rows` retained samples (unused when nothing is missing); the policy's error
// where it refuses.
Result<float> missing_call_replacement(const HardcallCounts& counts, std::uint64_t rows,
                                       MissingDataPolicy policy);

// Writes up to 64 variants, each given as packed calls of exactly the retained samples
// (row r is sample r), into consecutive columns from `slot` of a rows x width
// sample-major buffer; a missing call takes its variant's replacement value. The first
// columns written into a fresh buffer touch every page of it, which can take seconds:
// the write calls check_stop() every few rows, and stops with its error.
template <OutputValue T>
Status write_packed_columns(std::span<const std::uint64_t* const> entries,
                          std::span<const float> replacements, std::uint64_t rows,
                          std::uint64_t width, std::uint64_t slot, T* out);

}  // namespace tamsu
