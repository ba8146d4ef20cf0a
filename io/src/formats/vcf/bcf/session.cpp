#include "io/formats/vcf/bcf/session.hpp"

#include <algorithm>
#include <utility>

#include "io/read/accumulate.hpp"
#include "io/read/session.hpp"
#include "io/read/dosage_filter.hpp"
#include "io/formats/vcf/bcf/haplotype.hpp"
#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/variants.hpp"
#include "io/dispatch/whole_read.hpp"

namespace tamsu::vcf {

namespace {

constexpr std::size_t kMetadataInitialRows = 4096;

BcfCandidateDecision apply_window(bool passed, RetainedVariantState& window,
                                  ReadDiagnostics& counters,
                                  std::optional<filter::VariantStats> stats) {
  switch (window.genotype_decision(passed, counters)) {
    case GenotypeRetention::keep: return BcfCandidateDecision{BcfCandidateAction::keep, std::move(stats)};
    case GenotypeRetention::skip: return BcfCandidateDecision{BcfCandidateAction::skip, std::nullopt};
    case GenotypeRetention::stop: break;
  }
  return BcfCandidateDecision{BcfCandidateAction::stop, std::nullopt};
}

Result<BcfReadMode> read_mode(const BlockReadOptions& options) {
  if (options.dosage) {
    if (options.haplotype || options.sparse) {
      return TamsuError::unsupported_representation(
          "BCF dosage blocks support dense genotype matrices only");
    }
    return BcfReadMode::dense_dosages;
  }
  if (options.haplotype) {
    return options.sparse ? BcfReadMode::sparse_haplotypes : BcfReadMode::dense_haplotypes;
  }
  return options.sparse ? BcfReadMode::sparse_genotypes : BcfReadMode::dense_genotypes;
}

bool is_haplotype_mode(BcfReadMode mode) {
  return mode == BcfReadMode::dense_haplotypes || mode == BcfReadMode::sparse_haplotypes;
}

bool is_sparse_mode(BcfReadMode mode) {
  return mode == BcfReadMode::sparse_genotypes || mode == BcfReadMode::sparse_haplotypes;
}

template <class Matrix>
Result<Matrix> take_matrix(Result<BlockOutput> output) {
  if (!output.ok()) return std::move(output).error();
  if (auto* matrix = std::get_if<Matrix>(&output.value())) return std::move(*matrix);
  return TamsuError::internal("bcf whole read returned the other matrix kind");
}

}  // namespace

Result<BcfCandidateDecision> process_bcf_candidate(
    std::string_view path, const BcfFormatKeys& keys, bcf1_t* record,
    const BcfSampleSelection& samples, const BcfCandidate& candidate,
    const filter::VariantFilter* filter, RetainedVariantState& window, ReadDiagnostics& counters,
    BcfCandidateFlags flags, std::string_view label, std::span<float> values,
    BcfDenseDecodeBuffers& buffers) {
  const bool decide = candidate.needs_genotype_decision;
  if (!decide && !flags.always_decode) {
    return BcfCandidateDecision{BcfCandidateAction::keep, std::nullopt};
  }
  if (flags.ds) {
    buffers.counts.reset();
    buffers.stats.reset();
    TAMSU_TRY(decode_bcf_ds_record(path, keys, record, samples, values, buffers.missing));
  } else {
    const BcfGtMode mode =
        !decide ? BcfGtMode::values : (flags.full_stats ? BcfGtMode::stats : BcfGtMode::counts);
    TAMSU_TRY(decode_bcf_gt_record(path, keys, record, samples, mode, values, buffers));
  }
  if (!decide) return BcfCandidateDecision{BcfCandidateAction::keep, std::nullopt};
  if (filter == nullptr) return TamsuError::internal("genotype decision requires a variant filter");
  if (flags.ds) {
    TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome,
                           evaluate_dosage_filter(values, buffers.missing.positions(), *filter,
                                                  candidate.view, flags.full_stats));
    return apply_window(outcome.passed, window, counters, std::move(outcome.stats));
  }
  if (flags.full_stats) {
    if (!buffers.stats) {
      return TamsuError::internal("bcf " + std::string(label) + " filter missing stats");
    }
    const bool passed = filter->evaluate(candidate.view, &*buffers.stats);
    return apply_window(passed, window, counters, buffers.stats);
  }
  if (!buffers.counts) {
    return TamsuError::internal("bcf " + std::string(label) + " filter fast path missing counts");
  }
  TAMSU_ASSIGN_OR_RETURN(const FilterOutcome outcome,
                         evaluate_hardcall_counts_filter(*buffers.counts, *filter,
                                                         filter->genotype_filter_plan(),
                                                         &candidate.view, false));
  return apply_window(outcome.passed, window, counters, std::nullopt);
}

// ---- session ----

Result<BcfBlockSession> BcfBlockSession::open(std::string_view path, BlockReadOptions options) {
  return open_with(path, std::move(options), false);
}

Result<BcfBlockSession> BcfBlockSession::open_whole_read(std::string_view path,
                                                         BlockReadOptions options) {
  return open_with(path, std::move(options), true);
}

Result<BcfBlockSession> BcfBlockSession::open_with(std::string_view path, BlockReadOptions options,
                                                   bool whole_read) {
  TAMSU_ASSIGN_OR_RETURN(const BcfReadMode mode, read_mode(options));
  TAMSU_ASSIGN_OR_RETURN(BcfInput input, open_bcf_input(path, options.samples));
  const bool all_samples = input.selection.indices.size() == input.samples.size();
  const std::size_t selected = input.selection.indices.size();
  BcfBlockSession session(std::move(input), std::move(options), mode);
  session.all_samples_ = all_samples;
  session.counters_ = session.input_.selection.diagnostics;
  session.rows_ = is_haplotype_mode(mode)
                      ? haplotype_sample_records(session.input_.selection.records,
                                                 session.input_.selection.indices)
                      : session.input_.selection.records;
  session.buffers_.values.resize(selected);
  if (is_haplotype_mode(mode)) session.haplotype_values_.resize(2 * selected);
  if (whole_read) {
    if (session.options_.window) session.pending_skip_ = session.options_.window->start;
  } else {
    session.finished_ = is_constant_false_filter(session.options_.filter ? &*session.options_.filter
                                                                         : nullptr);
  }
  return session;
}

BcfSampleSelection BcfBlockSession::samples() const {
  return BcfSampleSelection{input_.selection.indices, all_samples_};
}

Result<bool> BcfBlockSession::read_next_record() {
  Result<bool> more = input_.reader.read_next();
  // After a record that cannot be read htslib's position is unknown (it may report the
  // failure again, or a clean end further on): the stream ends here rather than
  // continuing somewhere after the damage.
  if (!more.ok() || !more.value()) finished_ = true;
  return more;
}

RetainedVariantState BcfBlockSession::block_window(std::uint64_t block_size) {
  return RetainedVariantState(VariantWindow{std::exchange(pending_skip_, 0), block_size});
}

Result<std::optional<BcfBlockSession::KeptRecord>> BcfBlockSession::next_kept(
    RetainedVariantState& window, BcfCandidateFlags flags, std::string_view label,
    std::span<float> values) {
  using Next = std::optional<KeptRecord>;
  const std::string& path = input_.reader.path();
  const filter::VariantFilter* filter = options_.filter ? &*options_.filter : nullptr;
  bcf1_t* record = input_.reader.record();
  while (!window.window_full()) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, read_next_record());
    if (!more) return Next();
    TAMSU_ASSIGN_OR_RETURN(const BcfCandidate candidate,
                           prepare_bcf_candidate(path, input_.reader.header(), record, filter,
                                                 window, counters_, joined_alts_));
    if (candidate.action == VcfCandidateAction::skip) continue;
    if (candidate.action == VcfCandidateAction::stop) return Next();
    TAMSU_ASSIGN_OR_RETURN(BcfCandidateDecision decision,
                           process_bcf_candidate(path, input_.reader.keys(), record, samples(),
                                                 candidate, filter, window, counters_, flags, label,
                                                 values, buffers_));
    if (decision.action == BcfCandidateAction::skip) continue;
    if (decision.action == BcfCandidateAction::stop) return Next();
    return Next(KeptRecord{candidate.view, std::move(decision.stats)});
  }
  return Next();
}

Result<std::optional<SampleMetadataBuffers>> BcfBlockSession::block_samples() const {
  return SampleMetadataBuffers::optional_from_records(rows_, options_.return_samples,
                                                      is_haplotype_mode(mode_));
}

ReadDiagnostics BcfBlockSession::block_diagnostics(std::uint64_t retained) const {
  ReadDiagnostics diagnostics = counters_;
  diagnostics.retained_variants = retained;
  return diagnostics;
}

Result<std::optional<BlockOutput>> BcfBlockSession::next_block(std::uint64_t block_size) {
  using Block = std::optional<BlockOutput>;
  const auto wrap = [](auto block) -> Block {
    return block ? Block(std::move(*block)) : Block();
  };
  switch (mode_) {
    case BcfReadMode::dense_genotypes:
    case BcfReadMode::dense_dosages: {
      TAMSU_ASSIGN_OR_RETURN(auto block,
                             next_dense_block(block_size, mode_ == BcfReadMode::dense_dosages));
      return wrap(std::move(block));
    }
    case BcfReadMode::sparse_genotypes: {
      TAMSU_ASSIGN_OR_RETURN(auto block, next_sparse_block(block_size));
      return wrap(std::move(block));
    }
    case BcfReadMode::dense_haplotypes: {
      TAMSU_ASSIGN_OR_RETURN(auto block, next_dense_haplotype_block(block_size));
      return wrap(std::move(block));
    }
    case BcfReadMode::sparse_haplotypes: break;
  }
  TAMSU_ASSIGN_OR_RETURN(auto block, next_sparse_haplotype_block(block_size));
  return wrap(std::move(block));
}

Result<std::optional<DenseGenotypeMatrix>> BcfBlockSession::next_dense_block(
    std::uint64_t block_size, bool ds) {
  using Block = std::optional<DenseGenotypeMatrix>;
  if (block_size == 0 || finished_) return Block();
  const BcfReadMode wanted = ds ? BcfReadMode::dense_dosages : BcfReadMode::dense_genotypes;
  if (mode_ != wanted) return TamsuError::internal("bcf dense block asked of a session of another kind");
  const std::uint64_t rows = rows_.size();
  // The values grow with what is kept (remapped, never copied) past a bounded first
  // reservation: a block size may exceed what the file holds.
  VariantMajorOutput values(rows, options_.missing);
  TAMSU_TRY(values.reserve_variants(dense_block_reservation(block_size, rows)));
  VariantMetadataSink sink = VariantMetadataSink::new_sink(!options_.return_variants, block_size);
  RetainedVariantState window = block_window(block_size);
  const BcfCandidateFlags flags{true, ds, options_.return_variants};
  while (true) {
    // Decoded straight into the next row; a variant that is not kept leaves it unused.
    const std::span<float> row = values.next_row();
    TAMSU_ASSIGN_OR_RETURN(std::optional<KeptRecord> kept, next_kept(window, flags, "GT", row));
    if (!kept) break;
    TAMSU_TRY(sink.push_view_with_stats(kept->view, kept->stats ? &*kept->stats : nullptr));
    TAMSU_TRY(values.commit_row(buffers_.missing.positions()));
  }
  return finish_dense_block(values, std::move(sink));
}

Result<std::optional<SparseGenotypeMatrix>> BcfBlockSession::next_sparse_block(
    std::uint64_t block_size) {
  using Block = std::optional<SparseGenotypeMatrix>;
  if (block_size == 0 || finished_) return Block();
  TAMSU_TRY(checked_sparse_indptr_len(block_size));
  SparseIndices indptr;
  indptr.reserve(bounded_variant_reservation(block_size, std::nullopt) + 1);
  indptr.push_back(0);
  SparseIndices indices;
  SparseValues data;
  VariantMetadataSink sink = VariantMetadataSink::new_sink(!options_.return_variants, block_size);
  RetainedVariantState window = block_window(block_size);
  const std::span<float> values(buffers_.values);
  std::uint64_t width = 0;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<KeptRecord> kept,
                           next_kept(window, BcfCandidateFlags{true, false, true}, "GT", values));
    if (!kept) break;
    TAMSU_TRY(reject_sparse_missing(!buffers_.missing.empty()));
    const bool flipped = flip_column_to_minor_allele(values);
    TAMSU_TRY(append_sparse_column(indptr, indices, data, values));
    TAMSU_TRY(sink.push_view_with_optional_stats_and_orientation(
        kept->view, kept->stats ? &*kept->stats : nullptr, flipped));
    ++width;
  }
  return finish_sparse_block(width, std::move(indptr), std::move(indices), std::move(data),
                             std::move(sink));
}

Result<std::optional<DenseGenotypeMatrix>> BcfBlockSession::next_dense_haplotype_block(
    std::uint64_t block_size) {
  using Block = std::optional<DenseGenotypeMatrix>;
  if (block_size == 0 || finished_) return Block();
  const std::uint64_t rows = rows_.size();
  VariantMajorOutput values(rows, options_.missing);
  TAMSU_TRY(values.reserve_variants(dense_block_reservation(block_size, rows)));
  VariantMetadataSink sink = VariantMetadataSink::new_sink(!options_.return_variants, block_size);
  RetainedVariantState window = block_window(block_size);
  const BcfCandidateFlags flags{false, false, options_.return_variants};
  const std::string& path = input_.reader.path();
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<KeptRecord> kept,
                           next_kept(window, flags, "haplotype", buffers_.values));
    if (!kept) break;
    TAMSU_TRY(decode_bcf_phased_record(path, input_.reader.keys(), input_.reader.record(),
                                       samples(), values.next_row(), haplotype_missing_));
    TAMSU_TRY(sink.push_view_with_stats(kept->view, kept->stats ? &*kept->stats : nullptr));
    TAMSU_TRY(values.commit_row(haplotype_missing_.positions()));
  }
  return finish_dense_block(values, std::move(sink));
}

Result<std::optional<SparseGenotypeMatrix>> BcfBlockSession::next_sparse_haplotype_block(
    std::uint64_t block_size) {
  using Block = std::optional<SparseGenotypeMatrix>;
  if (block_size == 0 || finished_) return Block();
  TAMSU_TRY(checked_sparse_indptr_len(block_size));
  SparseIndices indptr;
  indptr.reserve(bounded_variant_reservation(block_size, std::nullopt) + 1);
  indptr.push_back(0);
  SparseIndices indices;
  SparseValues data;
  VariantMetadataSink sink = VariantMetadataSink::new_sink(!options_.return_variants, block_size);
  RetainedVariantState window = block_window(block_size);
  const std::string& path = input_.reader.path();
  const std::span<float> values(haplotype_values_);
  std::uint64_t width = 0;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(
        std::optional<KeptRecord> kept,
        next_kept(window, BcfCandidateFlags{false, false, true}, "haplotype", buffers_.values));
    if (!kept) break;
    TAMSU_TRY(decode_bcf_phased_record(path, input_.reader.keys(), input_.reader.record(),
                                       samples(), values, haplotype_missing_));
    TAMSU_TRY(reject_sparse_missing(!haplotype_missing_.empty()));
    const bool flipped = flip_haplotypes_to_minor_allele(values);
    TAMSU_TRY(append_sparse_column(indptr, indices, data, values));
    TAMSU_TRY(sink.push_view_with_optional_stats_and_orientation(
        kept->view, kept->stats ? &*kept->stats : nullptr, flipped));
    ++width;
  }
  return finish_sparse_block(width, std::move(indptr), std::move(indices), std::move(data),
                             std::move(sink));
}

Result<std::optional<DenseGenotypeMatrix>> BcfBlockSession::finish_dense_block(
    VariantMajorOutput& values, VariantMetadataSink sink) const {
  const std::uint64_t width = values.width();
  if (width == 0) return std::optional<DenseGenotypeMatrix>();
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         DenseGenotypeMatrix::new_with_layout(
                             rows_.size(), width, values.finish_variant_major(),
                             DenseLayout::variant_major, std::move(samples),
                             std::move(sink).take(), block_diagnostics(width)));
  return std::optional<DenseGenotypeMatrix>(std::move(matrix));
}

Result<std::optional<SparseGenotypeMatrix>> BcfBlockSession::finish_sparse_block(
    std::uint64_t width, SparseIndices indptr, SparseIndices indices, SparseValues data,
    VariantMetadataSink sink) const {
  if (width == 0) return std::optional<SparseGenotypeMatrix>();
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  indptr.shrink_to_fit();
  indices.shrink_to_fit();
  data.shrink_to_fit();
  TAMSU_ASSIGN_OR_RETURN(SparseGenotypeMatrix matrix,
                         SparseGenotypeMatrix::new_matrix(
                             rows_.size(), width, std::move(indptr), std::move(indices),
                             std::move(data), std::move(samples), std::move(sink).take(),
                             block_diagnostics(width)));
  return std::optional<SparseGenotypeMatrix>(std::move(matrix));
}

Result<BlockOutput> BcfBlockSession::empty_output() const {
  const EmptyOutputShape shape{rows_, is_haplotype_mode(mode_), DenseLayout::variant_major,
                               is_sparse_mode(mode_)};
  return make_empty_block_output(shape, options_, counters_);
}

// ---- whole reads ----

Result<BlockOutput> read_bcf_whole(std::string_view path, BlockReadOptions options,
                                   std::optional<std::size_t> threads) {
  if (threads) {
    if (*threads == 0) {
      return TamsuError::invalid_source(path, "vcf thread count must be greater than zero");
    }
    return TamsuError::invalid_source(path, "threaded BCF reads are not supported by the vexil backend");
  }
  const std::optional<VariantWindow> window = options.window;
  TAMSU_ASSIGN_OR_RETURN(BcfBlockSession session,
                         BcfBlockSession::open_whole_read(path, std::move(options)));
  const std::uint64_t block_size =
      window ? std::min(window->length, kWholeReadBlockSize) : kWholeReadBlockSize;
  if (block_size > 0) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> block, session.next_block(block_size));
    if (block) return std::move(*block);
  }
  return session.empty_output();
}

Result<DenseGenotypeMatrix> read_bcf_dense_windowed_with_field(std::string_view path,
                                                               BlockReadOptions options,
                                                               BcfField field) {
  options.haplotype = false;
  options.sparse = false;
  options.dosage = field == BcfField::ds;
  return take_matrix<DenseGenotypeMatrix>(read_bcf_whole(path, std::move(options)));
}

Result<SparseGenotypeMatrix> read_bcf_sparse_windowed(std::string_view path,
                                                      BlockReadOptions options) {
  options.haplotype = false;
  options.sparse = true;
  options.dosage = false;
  return take_matrix<SparseGenotypeMatrix>(read_bcf_whole(path, std::move(options)));
}

Result<DenseGenotypeMatrix> read_bcf_haplotypes_dense_windowed(std::string_view path,
                                                               BlockReadOptions options) {
  options.haplotype = true;
  options.sparse = false;
  options.dosage = false;
  return take_matrix<DenseGenotypeMatrix>(read_bcf_whole(path, std::move(options)));
}

Result<SparseGenotypeMatrix> read_bcf_haplotypes_sparse_windowed(std::string_view path,
                                                                 BlockReadOptions options) {
  options.haplotype = true;
  options.sparse = true;
  options.dosage = false;
  return take_matrix<SparseGenotypeMatrix>(read_bcf_whole(path, std::move(options)));
}

Result<SourceMetadata> read_bcf_metadata(std::string_view path) {
  TAMSU_ASSIGN_OR_RETURN(BcfInput input, open_bcf_input(path, std::nullopt));
  VariantMetadataBuffers variants = VariantMetadataBuffers::with_capacity(kMetadataInitialRows);
  BcfReader& reader = input.reader;
  bool phased = false;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, reader.read_next());
    if (!more) break;
    TAMSU_TRY(append_bcf_metadata_row(path, reader.header(), reader.record(), variants));
    if (!phased) {
      TAMSU_ASSIGN_OR_RETURN(phased,
                             bcf_record_has_phased_genotype(path, reader.keys(), reader.record()));
    }
  }
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers samples,
                         SampleMetadataBuffers::from_records(input.samples, false));
  return SourceMetadata{std::move(samples), std::move(variants), true, phased, phased};
}

}  // namespace tamsu::vcf
