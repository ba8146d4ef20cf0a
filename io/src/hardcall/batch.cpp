#include "hardcall/batch.hpp"

namespace tamsu {

HardcallBatch HardcallBatch::new_batch(std::uint64_t sample_count) {
  HardcallBatch batch;
  batch.sample_count = sample_count;
  batch.entries.reserve(kHardcallBatchCapacity);
  return batch;
}

void HardcallBatch::push(const PackedHardcalls& calls) {
  PackedHardcalls& entry = entries.emplace_back();
  entry.copy_from(calls);
}

Status flush_hardcall_batch_into_sample_major(HardcallBatch& batch,
                                              std::span<const std::uint64_t> selected,
                                              std::uint64_t selected_count,
                                              std::uint64_t& next_slot,
                                              std::uint64_t variant_count,
                                              std::span<float> matrix_values,
                                              MissingDataPolicy policy,
                                              std::vector<float>& values,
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

}  // namespace tamsu
