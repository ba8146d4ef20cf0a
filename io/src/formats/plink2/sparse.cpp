/*
 * Builds sparse hard-call matrices from a PLINK 2 fileset, one column at a time.
 * SparseColumnsOutput keeps compressed columns as an offset list, row indices and values, appends
 * one column per pushed variant, and hands all three to the matrix on finish. A read with a
 * filter, or one without a window, goes through the block session and takes its single block. A
 * window without a filter instead decodes only the window's records with the record walker and
 * pushes each one into the columns.
 */
#include "io/formats/plink2/sparse.hpp"

#include "io/formats/plink2/dense.hpp"
#include "io/formats/plink2/session.hpp"

namespace tamsu::plink2 {

Result<SparseColumnsOutput> SparseColumnsOutput::open(std::uint64_t block_size,
                                                      std::uint64_t reservation) {
  // The block size is checked before anything is reserved, so a refused size allocates nothing.
  TAMSU_TRY(checked_sparse_indptr_len(block_size));
  SparseColumnsOutput output;
  // n columns need n + 1 offsets. The leading 0 is where column 0 starts, so each push only
  // appends its own end offset.
  output.indptr_.reserve(reservation + 1);
  output.indptr_.push_back(0);
  return output;
}

Status SparseColumnsOutput::push_genotypes(std::span<float> values, bool any_missing,
                                           VariantRecord& record) {
  // Missing values are refused before the flip, so a refused column leaves both the values and the
  // record untouched.
  TAMSU_TRY(reject_sparse_missing(any_missing));
  flip_values_to_minor_allele(values, record);
  TAMSU_TRY(append_sparse_column(indptr_, indices_, data_, values));
  ++width_;
  return ok_status();
}

Status SparseColumnsOutput::push_haplotypes(std::span<const float> values, bool any_missing) {
  TAMSU_TRY(reject_sparse_missing(any_missing));
  TAMSU_TRY(append_sparse_column(indptr_, indices_, data_, values));
  ++width_;
  return ok_status();
}

Result<SparseGenotypeMatrix> SparseColumnsOutput::finish(
    std::uint64_t rows, std::optional<SampleMetadataBuffers> samples,
    std::optional<VariantMetadataBuffers> variants, ReadDiagnostics diagnostics) {
  // The three buffers are moved out into the matrix, so this output holds nothing afterwards.
  return SparseGenotypeMatrix::new_matrix(rows, width_, std::move(indptr_), std::move(indices_),
                                          std::move(data_), std::move(samples),
                                          std::move(variants), diagnostics);
}

namespace {

Result<SparseGenotypeMatrix> sparse_from_session(const Plink2Members& members,
                                                 BlockReadOptions options) {
  TAMSU_ASSIGN_OR_RETURN(BlockOutput block, read_plink2_windowed(members, std::move(options)));
  // The session picks dense or sparse output from the options; getting a dense block here is
  // reported as an internal error.
  if (auto* matrix = std::get_if<SparseGenotypeMatrix>(&block)) return std::move(*matrix);
  return TamsuError::internal("PLINK2 sparse hardcall session returned dense output");
}

// No filter, a window: only the window's records and .pvar rows.
Result<SparseGenotypeMatrix> read_sparse_window(const Plink2Members& members,
                                                const BlockReadOptions& options) {
  TAMSU_ASSIGN_OR_RETURN(Plink2SourceWindow window,
                         Plink2SourceWindow::open(members, options, options.return_variants, false));
  const DenseSampleSelection& selection = window.context.selection;
  TAMSU_ASSIGN_OR_RETURN(PgenRecordWalker pgen, window.open_records(members));
  TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                         SparseColumnsOutput::open(window.count, window.count));
  std::optional<VariantMetadataBuffers> variants;
  if (options.return_variants) variants = VariantMetadataBuffers::with_capacity(window.count);
  PgenDecoderState& state = pgen.state();
  for (std::uint64_t k = 0; k < window.count; ++k) {
    TAMSU_TRY(pgen.read_main_track(window.start + k));
    // The walker leaves the decoded record in its state's calls. Expanding over the selected
    // indices fills this variant's values and its list of missing positions.
    state.calls.expand_selected(selection.indices, state.values, state.missing);
    if (variants) {
      VariantRecord& record = window.records[k].second;
      // The window's own record is passed, so the minor-allele flip applied to the values also
      // reaches the metadata pushed on the next line.
      TAMSU_TRY(columns.push_genotypes(state.values, !state.missing.empty(), record));
      TAMSU_TRY(variants->push_record(record));
    } else {
      // Without variant metadata the missing check runs here, and the flip is applied to a
      // throwaway record because nothing keeps it.
      TAMSU_TRY(reject_sparse_missing(!state.missing.empty()));
      VariantRecord unused;
      TAMSU_TRY(columns.push_genotypes(state.values, false, unused));
    }
  }
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples,
                         SampleMetadataBuffers::optional_from_records(
                             selection.records, options.return_samples, false));
  // Rows are the selected samples in selection order; columns are the window's variants in source
  // order.
  return columns.finish(selection.indices.size(), std::move(samples), std::move(variants),
                        window.diagnostics());
}

}  // namespace

Result<SparseGenotypeMatrix> read_plink2_sparse_windowed(const Plink2Members& members,
                                                         BlockReadOptions options) {
  // Only an unfiltered window takes the direct path, which touches just the window's records and
  // .pvar rows.
  if (options.filter || !options.window) return sparse_from_session(members, std::move(options));
  return read_sparse_window(members, options);
}

}  // namespace tamsu::plink2
