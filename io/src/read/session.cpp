/*
 * Implements the state a block session keeps between blocks, and the steps that turn a block into
 * a matrix. The constructor resolves the sample selection into matrix rows, seeds the counters,
 * and sets the window skip, the share bounds, and whether anything is left to read. Each block
 * takes the pending skip once through open_window. Every finished block, dense or sparse, gets the
 * same sample table, counters and retained width through finish_dense or finish_sparse. The sample
 * table goes on each block until take_sample_table or leave_samples_to_caller marks it taken.
 */
#include "io/read/session.hpp"

#include <string>
#include <utility>


namespace tamsu {

SessionState::SessionState(BlockReadOptions options, DenseSampleSelection selection,
                           bool read_under_constant_false)
    : options_(std::move(options)), selection_(std::move(selection)) {
  // Cleared so the request no longer carries a sample list alongside the resolved selection.
  options_.samples.reset();  // resolved into the selection
  if (options_.haplotype()) haplotype_rows_ = expand_selected_samples_to_haplotypes(selection_);
  counters_ = selection_.diagnostics;
  // Set before enter_share, which overrides it with zero for a share.
  pending_skip_ = options_.window ? options_.window->start : 0;
  if (options_.share_records) enter_share(*options_.share_records);
  // A constant-false filter finishes the session before any block, unless the caller asked to read
  // anyway.
  finished_ = !read_under_constant_false && is_constant_false_filter(options_.variant_filter());
}

std::span<const SampleRecord> SessionState::rows() const {
  if (options_.haplotype()) return haplotype_rows_;
  return selection_.records;
}

void SessionState::enter_share(RecordRange records) {
  options_.share_records = records;
  pending_skip_ = 0;
  // before_share passes over the records before the share one by one. share_left_ counts the
  // share's own records down to zero.
  share_ahead_ = records.first;
  share_left_ = records.count;
}

RetainedVariantState SessionState::open_window(std::uint64_t block_size) {
  // std::exchange hands the skip to this window and leaves zero, so only the first block skips.
  // For example, a window starting at 100 makes block one skip 100 records and later blocks skip
  // none.
  return RetainedVariantState(VariantWindow{std::exchange(pending_skip_, 0), block_size});
}

Result<std::optional<SampleMetadataBuffers>> SessionState::take_sample_table() {
  // Built before the flag is set, so this call still returns the table.
  Result<std::optional<SampleMetadataBuffers>> table = block_samples();
  samples_taken_ = true;
  return table;
}

Result<std::optional<SampleMetadataBuffers>> SessionState::block_samples() const {
  // Haplotype rows carry the index columns (source sample, haplotype).
  return SampleMetadataBuffers::optional_from_records(rows(),
                                                      options_.return_samples && !samples_taken_,
                                                      options_.haplotype());
}

ReadDiagnostics SessionState::block_diagnostics(std::uint64_t retained) const {
  ReadDiagnostics diagnostics = counters_;
  // Each block reports the session's counters so far, with its own width as the retained count.
  diagnostics.retained_variants = retained;
  return diagnostics;
}

Result<BlockOutput> SessionState::finish_dense(TypedValues values, std::uint64_t width,
                                               DenseLayout layout,
                                               std::optional<VariantMetadataBuffers> variants) const {
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         DenseGenotypeMatrix::new_with_layout(row_count(), width, std::move(values),
                                                              layout, std::move(samples),
                                                              std::move(variants),
                                                              block_diagnostics(width)));
  return BlockOutput(std::move(matrix));
}

Result<BlockOutput> SessionState::finish_sparse(SparseColumnsOutput columns,
                                                std::optional<VariantMetadataBuffers> variants) const {
  // Read before the columns are moved from.
  const std::uint64_t width = columns.width();
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  TAMSU_ASSIGN_OR_RETURN(
      SparseGenotypeMatrix matrix,
      SparseGenotypeMatrix::new_matrix(row_count(), width, std::move(columns).take_indptr(),
                                       std::move(columns).take_indices(),
                                       std::move(columns).take_data(), std::move(samples),
                                       std::move(variants), block_diagnostics(width)));
  return BlockOutput(std::move(matrix));
}

Result<BlockOutput> SessionState::empty_output(DenseLayout layout) const {
  std::optional<VariantMetadataBuffers> variants;
  // When variant metadata was asked for, an empty table rather than none, so the empty result has
  // the same shape as a normal one.
  if (options_.return_variants) variants = VariantMetadataBuffers::with_capacity(0);
  if (options_.sparse()) {
    TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                           SparseColumnsOutput::open(0, 0, options_.dtype));
    return finish_sparse(std::move(columns), std::move(variants));
  }
  // A zero-width dense matrix over the session's rows, in the requested dtype.
  return finish_dense(empty_typed_values(options_.dtype), 0, layout, std::move(variants));
}

Result<BlockOutput> finish_block_output(const SessionState& state, VariantMajorOutput& values,
                                        std::optional<VariantMetadataBuffers> variants) {
  // Read before finish_variant_major hands the values off.
  const std::uint64_t width = values.width();
  return state.finish_dense(values.finish_variant_major(), width, DenseLayout::variant_major,
                            std::move(variants));
}

Result<BlockOutput> finish_block_output(const SessionState& state, SparseColumnsOutput& columns,
                                        std::optional<VariantMetadataBuffers> variants) {
  return state.finish_sparse(std::move(columns), std::move(variants));
}

Result<VariantMajorOutput> open_variant_major(const SessionState& state, std::uint64_t reserved) {
  VariantMajorOutput values(state.row_count(), state.missing(), state.dtype());
  // A failed reservation returns its error instead of the output.
  TAMSU_TRY(values.reserve_variants(reserved));
  return values;
}

std::optional<VariantMetadataBuffers> open_block_variants(bool wanted, std::uint64_t reservation) {
  // Not wanted gives no table at all, as opposed to an empty one.
  if (!wanted) return std::nullopt;
  return VariantMetadataBuffers::with_capacity(reservation);
}

TamsuError session_kind_error(std::string_view format, ReadKind kind) {
  // The read kind appears in the message as its enum number.
  return TamsuError::internal(std::string(format) + " session has no block for read kind " +
                              std::to_string(static_cast<int>(kind)));
}

}  // namespace tamsu
