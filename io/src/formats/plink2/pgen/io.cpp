/*
 * Reads raw PGEN records into a decoder state's `record` buffer. Fixed-width records are found by
 * offset arithmetic and a sequential cursor, and variable-width records through the header's
 * offset table. new_state sizes the state's buffers up front so that later records reuse their
 * capacity.
 */
#include "io/formats/plink2/pgen/io.hpp"

namespace tamsu::plink2 {

PgenDecoderState PgenDecoderState::new_state(std::uint64_t sample_count,
                                             std::uint64_t selected_count) {
  PgenDecoderState state;
  // ceil(N / 4) is at most N / 4 + 1, so this reservation already holds one uncompressed hard-call
  // track.
  state.record.reserve(sample_count / 4 + 1);
  state.calls.sample_count = sample_count;
  // The calls are sized and zeroed for all N samples, while the values buffer is reserved only for
  // the selected samples.
  state.calls.words.assign(packed_word_count(sample_count), 0);
  state.ld_reference.words.reserve(packed_word_count(sample_count));
  state.values.reserve(selected_count);
  return state;
}

Status seek_fixed_width_variant_record(std::string_view path, const PgenHeader& header,
                                       std::uint64_t index, PgenDecoderState& state) {
  std::uint64_t offset = 0;
  // The offset is fixed_records_offset + index * L. An overflow in either step fails here instead
  // of wrapping to a small offset. Only the cursor moves; nothing is read yet.
  if (__builtin_mul_overflow(index, header.fixed_record_bytes, &offset) ||
      __builtin_add_overflow(offset, header.fixed_records_offset, &offset)) {
    return TamsuError::invalid_source(path, "pgen variant offset is out of range");
  }
  state.fixed_next_offset = offset;
  return ok_status();
}

Status read_fixed_width_record_sequential(const File& file, const PgenHeader& header,
                                          PgenDecoderState& state) {
  state.record.resize(header.fixed_record_bytes);
  // The read starts at the cursor left by the previous read or seek. The cursor then advances by
  // L, so repeated calls walk consecutive records.
  TAMSU_TRY(file.read_exact_at(state.fixed_next_offset, state.record));
  state.fixed_next_offset += header.fixed_record_bytes;
  return ok_status();
}

Status read_variable_width_record(std::string_view path, const File& file,
                                  const PgenHeader& header, std::uint64_t index,
                                  PgenDecoderState& state) {
  // Record i needs offsets i and i + 1, so M types need M + 1 offsets. Both vectors are checked
  // because either may be the shorter one.
  if (index >= header.record_types.size() || index + 1 >= header.record_offsets.size()) {
    return TamsuError::invalid_source(path,
                                      "pgen variant index is outside variable-width record table");
  }
  const std::uint64_t start = header.record_offsets[index];
  const std::uint64_t end = header.record_offsets[index + 1];
  if (end < start) return TamsuError::invalid_source(path, "pgen record length is out of range");
  state.record.resize(end - start);
  return file.read_exact_at(start, state.record);
}

}  // namespace tamsu::plink2
