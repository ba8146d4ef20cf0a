/*
 * Serves dense hard-call whole reads of a PLINK 2 fileset by choosing, from the request's filter,
 * window and metadata flags, between one block of the general session and cheaper direct paths.
 * The window path opens a Plink2SourceWindow, which holds a header prefix up to the window end, a
 * sample selection and optionally the window's .pvar rows. open_records then moves that header
 * into a PgenRecordWalker, and each window variant's calls are pushed into a sample-major output.
 * The statistics-only path walks records from the first one, filters each by genotype statistics
 * and counts the passes until the window is full. Both paths finish by building a sample-major
 * DenseGenotypeMatrix carrying the counters of what was read.
 */
#include "io/formats/plink2/dense.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "io/read/accumulate.hpp"
#include "io/formats/plink2/session.hpp"

namespace tamsu::plink2 {

namespace {

// Window end as start plus length, clamped on overflow: start 10 with length UINT64_MAX gives
// UINT64_MAX instead of wrapping to 9, so a length meaning "to the end" still covers every later
// variant.
std::uint64_t saturating_end(const VariantWindow& window) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(window.start, window.length, &end)) {
    end = std::numeric_limits<std::uint64_t>::max();
  }
  return end;
}

// Every sample of the header, without reading the .psam (no sample metadata is wanted).
DenseSampleSelection all_header_samples(const PgenHeader& header) {
  // Identity selection 0..n-1 with requested and retained both n; no sample records are filled, so
  // no sample metadata can come out of it.
  DenseSampleSelection selection;
  selection.indices.resize(header.sample_count);
  for (std::uint64_t i = 0; i < header.sample_count; ++i) selection.indices[i] = i;
  selection.diagnostics.requested_samples = header.sample_count;
  selection.diagnostics.retained_samples = header.sample_count;
  return selection;
}

// Falls back on the general session as one block; a dense request is expected to yield a dense
// block, and a sparse one is reported as an internal error rather than converted.
Result<DenseGenotypeMatrix> dense_from_session(const Plink2Members& members,
                                               BlockReadOptions options) {
  TAMSU_ASSIGN_OR_RETURN(BlockOutput block, read_plink2_windowed(members, std::move(options)));
  if (auto* matrix = std::get_if<DenseGenotypeMatrix>(&block)) return std::move(*matrix);
  return TamsuError::internal("PLINK2 dense hardcall session returned sparse output");
}

// No filter, a window: the window's records straight into an output of known width.
Result<DenseGenotypeMatrix> read_dense_window(const Plink2Members& members,
                                              const BlockReadOptions& options, bool matrix_only) {
  // The header is read only up to the window end, and the .pvar rows only when variant metadata is
  // returned.
  TAMSU_ASSIGN_OR_RETURN(Plink2SourceWindow window,
                         Plink2SourceWindow::open(members, options, options.return_variants,
                                                  matrix_only));
  // The reference stays valid after open_records because only the header moves out of the context;
  // the selection stays in it.
  const DenseSampleSelection& selection = window.context.selection;
  TAMSU_ASSIGN_OR_RETURN(PgenRecordWalker pgen, window.open_records(members));
  // The output width is fixed up front to window.count, since without a filter every window
  // variant is kept.
  TAMSU_ASSIGN_OR_RETURN(SampleMajorHardcallOutput values,
                         SampleMajorHardcallOutput::open(selection.indices,
                                                         pgen.header().sample_count,
                                                         window.count, options.missing));
  std::optional<VariantMetadataBuffers> variants;
  if (options.return_variants) variants = VariantMetadataBuffers::with_capacity(window.count);
  // The window rows were read in order from `start` and trimmed to `count`, so records[k] is the
  // .pvar row of variant start + k.
  for (std::uint64_t k = 0; k < window.count; ++k) {
    TAMSU_TRY(pgen.read_main_track(window.start + k));
    TAMSU_TRY(values.push(pgen.state().calls));
    if (variants) TAMSU_TRY(variants->push_record(window.records[k].second));
  }
  TAMSU_ASSIGN_OR_RETURN(DenseValues finished, values.finish());
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples,
                         SampleMetadataBuffers::optional_from_records(
                             selection.records, options.return_samples, false));
  // Rows are the selected samples and columns are the window's variants; the matrix is laid out
  // sample-major.
  return DenseGenotypeMatrix::new_with_layout(selection.indices.size(), window.count,
                                              std::move(finished), DenseLayout::sample_major,
                                              std::move(samples), std::move(variants),
                                              window.diagnostics());
}

// A filter on genotype statistics only, a window, no metadata: the .pvar is never read.
// The record table is read up to the window end and doubled while the window is not
// full, continuing where the walk stopped.
Result<DenseGenotypeMatrix> read_dense_statistics_only(const Plink2Members& members,
                                                       const BlockReadOptions& options) {
  // The .pvar is never parsed on this path, but it must still exist.
  TAMSU_TRY(check_path_exists(members.pvar));
  // Only reached when the dispatcher has seen a window, so the dereference holds.
  const VariantWindow window = *options.window;
  // Here `end` counts passing variants, not file positions: the walk stops once `end` variants
  // have passed the filter.
  const std::uint64_t end = saturating_end(window);
  TAMSU_ASSIGN_OR_RETURN(Plink2ReadContext context,
                         Plink2ReadContext::new_prefix(members.pgen, members.psam, options.samples,
                                                       end));
  const std::uint64_t variant_count = context.header.variant_count;
  const std::uint64_t sample_count = context.header.sample_count;
  TAMSU_ASSIGN_OR_RETURN(Plink2HardcallFilter hardcall_filter,
                         Plink2HardcallFilter::make(context.selection, sample_count,
                                                    context.all_samples));
  TAMSU_ASSIGN_OR_RETURN(File file, open_pgen_payload(members.pgen));
  const bool variable_width = context.header.variable_width();
  TAMSU_ASSIGN_OR_RETURN(PgenRecordWalker pgen,
                         PgenRecordWalker::open(members.pgen, std::move(file),
                                                std::move(context.header),
                                                context.selection.indices.size(), true));
  TAMSU_ASSIGN_OR_RETURN(SampleMajorHardcallOutput values,
                         SampleMajorHardcallOutput::open(context.selection.indices, sample_count,
                                                         std::nullopt, options.missing));
  ReadDiagnostics diagnostics = context.selection.diagnostics;
  std::uint64_t kept = 0;
  // Stops at the last .pgen variant or once `end` variants have passed, whichever comes first.
  for (std::uint64_t index = 0; index < variant_count && kept < end; ++index) {
    // With variable-width records only the table entries already loaded can be used. When the walk
    // reaches the first unloaded one, the table grows: covered 100 of 1000 gives 200, covered 600
    // (more than half) gives all 1000, and covered 0 gives 1 through the max.
    if (variable_width && index >= pgen.header().table_variant_count()) {
      const std::uint64_t covered = pgen.header().table_variant_count();
      const std::uint64_t doubled = covered > variant_count / 2 ? variant_count : 2 * covered;
      TAMSU_TRY(pgen.extend_table(std::max<std::uint64_t>(doubled, 1)));
    }
    ++diagnostics.candidate_variants;
    TAMSU_TRY(pgen.read_main_track(index));
    TAMSU_ASSIGN_OR_RETURN(const bool passed,
                           hardcall_filter.passes(*options.filter, pgen.state().calls,
                                                  context.selection.indices, nullptr));
    if (!passed) {
      ++diagnostics.dropped_genotype_variants;
      continue;
    }
    // Every passing variant advances `kept`, but only those from the window start on are stored:
    // with start 3, the first three passes are skipped and the fourth becomes column 0.
    if (kept++ >= window.start) TAMSU_TRY(values.push(pgen.state().calls));
  }
  // The width is the number of columns actually pushed, which is fewer than the window length when
  // the file runs out first.
  const std::uint64_t width = values.width();
  diagnostics.retained_variants = width;
  TAMSU_ASSIGN_OR_RETURN(DenseValues finished, values.finish());
  // No metadata is attached on this path; the counters include candidates visited before the
  // window start.
  return DenseGenotypeMatrix::new_with_layout(context.selection.indices.size(), width,
                                              std::move(finished), DenseLayout::sample_major,
                                              std::nullopt, std::nullopt, diagnostics);
}

}  // namespace

// The header is read only up to the saturated window end, so a variable-width record table need
// not be loaded past it.
Result<Plink2SourceWindow> Plink2SourceWindow::open(const Plink2Members& members,
                                                    const BlockReadOptions& options,
                                                    bool records_wanted, bool matrix_only) {
  Plink2SourceWindow window;
  // Callers reach this only with a window set.
  window.start = options.window->start;
  const std::uint64_t end = saturating_end(*options.window);
  // Without a keep list and with no metadata wanted, the .psam is skipped and every header sample
  // is selected.
  if (matrix_only && !options.samples) {
    TAMSU_ASSIGN_OR_RETURN(window.context.header,
                           read_supported_pgen_header_prefix(members.pgen, end));
    window.context.selection = all_header_samples(window.context.header);
  } else {
    TAMSU_ASSIGN_OR_RETURN(window.context, Plink2ReadContext::new_prefix(
                                               members.pgen, members.psam, options.samples, end));
  }
  const std::uint64_t variant_count = window.context.header.variant_count;
  // Clamped to the .pgen's variants: start 90, length 20 over 100 variants gives 10; a start at or
  // past the count gives 0.
  window.count = window.start < variant_count
                     ? std::min(options.window->length, variant_count - window.start)
                     : 0;
  if (records_wanted) {
    TAMSU_ASSIGN_OR_RETURN(window.records,
                           parse_pvar_source_window(members.pvar, window.start,
                                                    options.window->length, variant_count));
    // Rows past the .pgen's last variant are not part of the window.
    if (window.records.size() > window.count) window.records.resize(window.count);
  } else if (!matrix_only) {
    // When rows are not parsed but samples are returned, the .pvar must still exist.
    TAMSU_TRY(check_path_exists(members.pvar));
  }
  return window;
}

// Moves the context's header into the walker, so this works once per window; afterwards only the
// selection in the context stays usable.
Result<PgenRecordWalker> Plink2SourceWindow::open_records(const Plink2Members& members) {
  TAMSU_ASSIGN_OR_RETURN(File file, open_pgen_payload(members.pgen));
  return PgenRecordWalker::open(members.pgen, std::move(file), std::move(context.header),
                                context.selection.indices.size(), true);
}

// Without a filter every window variant counts as both a candidate and a retained variant.
ReadDiagnostics Plink2SourceWindow::diagnostics() const {
  ReadDiagnostics diagnostics = context.selection.diagnostics;
  diagnostics.candidate_variants = count;
  diagnostics.retained_variants = count;
  return diagnostics;
}

// The cheaper paths are used only when the request lets them skip files; every other combination
// goes through the session.
Result<DenseGenotypeMatrix> read_plink2_dense_windowed(const Plink2Members& members,
                                                       BlockReadOptions options) {
  const bool has_filter = options.filter.has_value();
  const bool has_window = options.window.has_value();
  // When sample metadata is returned, only an unfiltered window avoids the session, and it still
  // reads the .psam (matrix_only false).
  if (options.return_samples) {
    if (!has_filter && has_window) return read_dense_window(members, options, false);
    return dense_from_session(members, std::move(options));
  }
  // The statistics-only path needs no variant metadata, a window, and a filter that uses nothing
  // but genotype statistics.
  if (has_filter) {
    const filter::VariantFilter& variant_filter = *options.filter;
    if (!options.return_variants && has_window && variant_filter.requires_genotype_stats() &&
        variant_filter.is_genotype_stats_only()) {
      return read_dense_statistics_only(members, options);
    }
    return dense_from_session(members, std::move(options));
  }
  // An unfiltered window without sample metadata is matrix-only exactly when variant metadata is
  // not returned either.
  if (has_window) return read_dense_window(members, options, !options.return_variants);
  return dense_from_session(members, std::move(options));
}

}  // namespace tamsu::plink2
