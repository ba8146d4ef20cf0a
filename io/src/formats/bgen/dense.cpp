/*
 * Builds the sample-major dosage matrix of a block one variant column at a time. When the output
 * writes directly into its final buffer, push_undecoded only queues each decompressed block in a
 * batch and reserves its column. The batch is decoded and written when it fills, before a
 * pre-decoded column is pushed, or on flush. Otherwise, each block is written as it arrives, into
 * its slot when the fast path applies or else through the generic decode and push.
 */
#include "io/formats/bgen/dense.hpp"

#include <utility>

#include "io/formats/bgen/decode/generic.hpp"

namespace tamsu::bgen {

// The slot is reserved first so the fast path can write the column in place; it is committed only
// when the fast path reports it wrote the whole column.
Status write_dosage_slot(std::string_view path, std::uint32_t header_sample_count,
                         std::span<const std::uint64_t> selected, DosageDecodeBuffers& buffers,
                         SampleMajorValuesOutput& values) {
  const SampleMajorValuesOutput::Slot slot = values.next_slot();
  TAMSU_ASSIGN_OR_RETURN(
      const bool written,
      try_decode_buffered_dosage_values_into_sample_major_slot(
          path, header_sample_count, selected, buffers,
          SampleMajorSlot{slot.buffer, selected.size(), slot.width, slot.column}));
  if (written) {
    values.commit_slot();
    return ok_status();
  }
  // The fallback decodes into the reusable buffers, and push() then takes the values and missing
  // positions as a new column.
  TAMSU_TRY(decode_buffered_dosage_values(path, header_sample_count, selected, buffers));
  return values.push(buffers.values, buffers.missing);
}

Result<BgenDosageBlockOutput> BgenDosageBlockOutput::open(std::string_view path,
                                                          std::uint32_t header_sample_count,
                                                          std::span<const std::uint64_t> selected,
                                                          std::optional<std::uint64_t> exact_width,
                                                          MissingDataPolicy policy,
                                                          OutputDtype dtype) {
  TAMSU_ASSIGN_OR_RETURN(SampleMajorValuesOutput values,
                         SampleMajorValuesOutput::open(selected.size(), exact_width, policy, dtype));
  // Batches write columns straight into the final buffer, which a float32 output has.
  const bool batched = values.direct();
  return BgenDosageBlockOutput(path, header_sample_count, selected, batched, policy,
                               std::move(values));
}

Status BgenDosageBlockOutput::push_undecoded(DosageDecodeBuffers& buffers) {
  // Unbatched outputs decode and write each block immediately.
  if (!batched_) return write_dosage_slot(path_, header_sample_count_, selected_, buffers, values_);
  // The batch takes the block's column now and writes it with the rest of the batch.
  if (batch_.empty()) batch_slot_ = values_.next_slot();
  // The block's bytes are queued and its column is committed before decoding, so width() already
  // counts it; decode errors surface at the next flush.
  batch_.push(buffers.payload.decompressed);
  values_.commit_slot();
  if (batch_.full()) return flush(buffers);
  return ok_status();
}

// Flushing first keeps columns in file order: a decoded column pushed ahead of queued blocks would
// land in the wrong position.
Status BgenDosageBlockOutput::push_decoded(DosageDecodeBuffers& buffers) {
  // Columns are written in order, so earlier batched blocks go first.
  TAMSU_TRY(flush(buffers));
  return values_.push(buffers.values, buffers.missing);
}

Status BgenDosageBlockOutput::flush(DosageDecodeBuffers& buffers) {
  if (batch_.empty()) return ok_status();
  return flush_dosage_batch_into_sample_major(batch_, path_, header_sample_count_, selected_,
                                              buffers, batch_slot_.buffer, selected_.size(),
                                              batch_slot_.width, batch_slot_.column, policy_);
}

}  // namespace tamsu::bgen
