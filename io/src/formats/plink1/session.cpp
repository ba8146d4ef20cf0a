#include "io/formats/plink1/session.hpp"

#include <algorithm>
#include <limits>

#include "io/read/accumulate.hpp"
#include "io/read/session.hpp"

namespace tamsu::plink1 {

namespace {

bool is_constant_false(const filter::VariantFilter& filter) {
  return std::holds_alternative<filter::ConstFalse>(filter.root().node);
}

// The .bim may go unread only when nothing asks for its records: a windowed dense read
// that returns no metadata, with no filter or one that looks at genotype statistics only.
bool bim_records_needed(const BlockReadOptions& options) {
  const bool filter_needs_no_metadata =
      !options.filter ||
      (options.filter->requires_genotype_stats() && options.filter->is_genotype_stats_only());
  return !(options.window && !options.sparse && !options.return_samples &&
           !options.return_variants && filter_needs_no_metadata);
}

}  // namespace

Result<Plink1BlockSession> Plink1BlockSession::open(const Plink1Members& members,
                                                    BlockReadOptions options) {
  const std::uint64_t window_start = options.window ? options.window->start : 0;
  const bool needs_bim = bim_records_needed(options);
  return open_windowed(members, std::move(options), window_start, needs_bim);
}

Result<Plink1BlockSession> Plink1BlockSession::open_windowed(const Plink1Members& members,
                                                             BlockReadOptions options,
                                                             std::uint64_t window_start,
                                                             bool bim_records_needed) {
  if (options.haplotype) {
    return TamsuError::unsupported_representation(
        "plink1 block reads support genotype matrices only");
  }
  if (options.dosage) {
    return TamsuError::unsupported_representation("plink1 block reads support hardcall values only");
  }
  TAMSU_ASSIGN_OR_RETURN(File bed, open_bed_file(members.bed));
  TAMSU_ASSIGN_OR_RETURN(const std::vector<SampleRecord> fam, parse_fam(members.fam));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(fam, options.samples, members.bed));
  const std::uint64_t sample_count = fam.size();
  const std::uint64_t bytes_per_variant = bed_bytes_per_variant(sample_count);
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t variant_count,
                         infer_bed_variant_count(bed, sample_count, bytes_per_variant));
  TAMSU_ASSIGN_OR_RETURN(BimRecordReader bim, BimRecordReader::open(members.bim));

  const bool all_samples = !options.samples.has_value();
  Plink1BlockSession session(std::move(bed), std::move(bim), members, std::move(options));
  session.selection_ = std::move(selection);
  session.sample_count_ = sample_count;
  session.bytes_per_variant_ = bytes_per_variant;
  session.bed_variant_count_ = variant_count;
  session.decoder_ = Plink1DecoderState::new_state(sample_count, bytes_per_variant,
                                                   session.selection_.indices.size());
  session.counters_ = session.selection_.diagnostics;
  session.all_samples_ = all_samples;
  if (!all_samples) {
    TAMSU_ASSIGN_OR_RETURN(SelectionMask mask,
                           make_selection_mask(session.selection_.indices, sample_count));
    session.selection_mask_ = std::move(mask);
  }
  session.bim_records_needed_ = bim_records_needed;
  session.pending_skip_ = window_start;
  if (session.options_.filter) {
    session.plan_ = session.options_.filter->genotype_filter_plan();
    if (is_constant_false(*session.options_.filter)) session.exhausted_ = true;
  }
  return session;
}

Result<std::optional<Plink1BlockSession::SourceVariant>> Plink1BlockSession::next_source_variant() {
  using Next = std::optional<SourceVariant>;
  if (exhausted_) return Next();
  if (next_index_ < bed_variant_count_) {
    SourceVariant variant{next_index_, std::nullopt};
    if (bim_records_needed_) {
      TAMSU_ASSIGN_OR_RETURN(auto next, bim_.next_record());
      if (!next) {
        return TamsuError::invalid_source(paths_.bim, "bim contains fewer variants than bed");
      }
      variant.record = std::move(next->second);
    }
    ++next_index_;
    return Next(std::move(variant));
  }
  TAMSU_TRY(finish_source_stream());
  return Next();
}

// Past the last .bed variant: the .bim must end there too.
Status Plink1BlockSession::finish_source_stream() {
  if (bim_records_needed_) {
    TAMSU_ASSIGN_OR_RETURN(const auto extra, bim_.next_record());
    if (extra) {
      return TamsuError::invalid_source(paths_.bim, "bim variant count exceeds bed variant count");
    }
  }
  exhausted_ = true;
  return ok_status();
}

Status Plink1BlockSession::finish_source_if_done() {
  if (next_index_ == bed_variant_count_ && !exhausted_) return finish_source_stream();
  return ok_status();
}

Status Plink1BlockSession::load_packed(std::uint64_t index) {
  return read_plink1_variant_packed(bed_, index, bytes_per_variant_, sample_count_, decoder_);
}

filter::PartialDecision Plink1BlockSession::metadata_decision(const SourceVariant& variant) const {
  if (!options_.filter) return filter::PartialDecision::keep;
  // Without its .bim record only the genotypes can decide.
  if (!variant.record) return filter::PartialDecision::needs_genotype;
  return options_.filter->partial_decision(*variant.record);
}

Result<bool> Plink1BlockSession::passes_genotype_filter(const SourceVariant& variant) {
  TAMSU_TRY(load_packed(variant.index));
  const filter::VariantFilter& variant_filter = *options_.filter;
  std::optional<filter::VariantRecordView> view;
  if (variant.record) view.emplace(*variant.record);
  const filter::VariantRecordView* view_ptr = view ? &*view : nullptr;
  TAMSU_ASSIGN_OR_RETURN(
      const FilterOutcome outcome,
      selection_mask_ ? evaluate_masked_hardcall_filter(decoder_.packed, *selection_mask_, *plan_,
                                                        variant_filter, view_ptr, false)
                      : evaluate_packed_hardcall_filter(decoder_.packed, selection_.indices, true,
                                                        *plan_, variant_filter, view_ptr, false));
  return outcome.passed;
}

Result<std::optional<Plink1BlockSession::Emitted>> Plink1BlockSession::next_emitted(
    RetainedVariantState& window) {
  using Next = std::optional<Emitted>;
  while (!window.window_full()) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<SourceVariant> source, next_source_variant());
    if (!source) return Next();
    switch (window.metadata_decision(metadata_decision(*source), counters_)) {
      case MetadataRetention::skip: continue;
      case MetadataRetention::stop: return Next();
      case MetadataRetention::decode_and_keep:
        return Next(Emitted{source->index, std::move(source->record), false});
      case MetadataRetention::decode_and_decide: break;
    }
    TAMSU_ASSIGN_OR_RETURN(const bool passed, passes_genotype_filter(*source));
    switch (window.genotype_decision(passed, counters_)) {
      case GenotypeRetention::skip: continue;
      case GenotypeRetention::stop: return Next();
      case GenotypeRetention::keep: return Next(Emitted{source->index, std::move(source->record), true});
    }
  }
  return Next();
}

std::optional<std::uint64_t> Plink1BlockSession::exact_block_width(std::uint64_t block_size) const {
  if (options_.filter) return std::nullopt;
  const std::uint64_t ahead = bed_variant_count_ - next_index_;
  return std::min(block_size, ahead - std::min(ahead, pending_skip_));
}

Result<std::optional<SampleMetadataBuffers>> Plink1BlockSession::block_samples() const {
  return SampleMetadataBuffers::optional_from_records(selection_.records, options_.return_samples,
                                                      false);
}

ReadDiagnostics Plink1BlockSession::block_diagnostics(std::uint64_t retained) const {
  ReadDiagnostics diagnostics = counters_;
  diagnostics.retained_variants = retained;
  return diagnostics;
}

Result<std::optional<BlockOutput>> Plink1BlockSession::next_block(std::uint64_t block_size) {
  using Block = std::optional<BlockOutput>;
  if (options_.sparse) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<SparseGenotypeMatrix> block, next_sparse_block(block_size));
    return block ? Block(std::move(*block)) : Block();
  }
  TAMSU_ASSIGN_OR_RETURN(std::optional<DenseGenotypeMatrix> block, next_dense_block(block_size));
  return block ? Block(std::move(*block)) : Block();
}

Result<std::optional<DenseGenotypeMatrix>> Plink1BlockSession::next_dense_block(
    std::uint64_t block_size) {
  using Block = std::optional<DenseGenotypeMatrix>;
  if (block_size == 0 || exhausted_) return Block();
  TAMSU_ASSIGN_OR_RETURN(SampleMajorHardcallOutput values,
                         SampleMajorHardcallOutput::open(selection_.indices, sample_count_,
                                                         exact_block_width(block_size),
                                                         options_.missing));
  std::optional<VariantMetadataBuffers> variants;
  if (options_.return_variants) {
    variants = VariantMetadataBuffers::with_capacity(
        bounded_variant_reservation(block_size, bed_variant_count_ - next_index_));
  }
  RetainedVariantState window(VariantWindow{std::exchange(pending_skip_, 0), block_size});
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<Emitted> emitted, next_emitted(window));
    if (!emitted) break;
    if (!emitted->packed_loaded) TAMSU_TRY(load_packed(emitted->index));
    if (variants) TAMSU_TRY(variants->push_record(*emitted->record));
    TAMSU_TRY(values.push(decoder_.packed));
  }
  TAMSU_TRY(finish_source_if_done());
  const std::uint64_t kept = values.width();
  TAMSU_ASSIGN_OR_RETURN(DenseValues finished, values.finish());
  if (kept == 0) return Block();
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         DenseGenotypeMatrix::new_with_layout(
                             selection_.indices.size(), kept, std::move(finished),
                             DenseLayout::sample_major, std::move(samples), std::move(variants),
                             block_diagnostics(kept)));
  return Block(std::move(matrix));
}

Result<std::optional<SparseGenotypeMatrix>> Plink1BlockSession::next_sparse_block(
    std::uint64_t block_size) {
  using Block = std::optional<SparseGenotypeMatrix>;
  if (block_size == 0 || exhausted_) return Block();
  TAMSU_TRY(checked_sparse_indptr_len(block_size));
  const std::uint64_t reservation =
      bounded_variant_reservation(block_size, bed_variant_count_ - next_index_);
  SparseIndices indptr;
  indptr.reserve(reservation + 1);
  indptr.push_back(0);
  SparseIndices indices;
  SparseValues data;
  std::optional<VariantMetadataBuffers> variants;
  if (options_.return_variants) variants = VariantMetadataBuffers::with_capacity(reservation);

  RetainedVariantState window(VariantWindow{std::exchange(pending_skip_, 0), block_size});
  std::uint64_t kept = 0;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<Emitted> emitted, next_emitted(window));
    if (!emitted) break;
    if (!emitted->packed_loaded) TAMSU_TRY(load_packed(emitted->index));
    decoder_.packed.expand_selected(selection_.indices, decoder_.values, decoder_.missing);
    TAMSU_TRY(reject_sparse_missing(!decoder_.missing.empty()));
    VariantRecord& record = *emitted->record;
    flip_values_to_minor_allele(decoder_.values, record);
    TAMSU_TRY(append_sparse_column(indptr, indices, data, decoder_.values));
    if (variants) TAMSU_TRY(variants->push_record(record));
    ++kept;
  }
  TAMSU_TRY(finish_source_if_done());
  if (kept == 0) return Block();
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  TAMSU_ASSIGN_OR_RETURN(
      SparseGenotypeMatrix matrix,
      SparseGenotypeMatrix::new_matrix(selection_.indices.size(), kept, std::move(indptr),
                                       std::move(indices), std::move(data), std::move(samples),
                                       std::move(variants), block_diagnostics(kept)));
  return Block(std::move(matrix));
}

Result<BlockOutput> Plink1BlockSession::empty_output() const {
  const EmptyOutputShape shape{selection_.records, false, DenseLayout::sample_major,
                               options_.sparse};
  return make_empty_block_output(shape, options_, counters_);
}

Result<SourceMetadata> read_plink1_metadata(const Plink1Members& paths) {
  TAMSU_TRY(check_path_exists(paths.bed));
  TAMSU_ASSIGN_OR_RETURN(const std::vector<SampleRecord> fam, parse_fam(paths.fam));
  TAMSU_ASSIGN_OR_RETURN(VariantMetadataBuffers variants, parse_bim_metadata(paths.bim));
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers samples, SampleMetadataBuffers::from_records(fam, false));
  return SourceMetadata{std::move(samples), std::move(variants), true, false, false};
}

}  // namespace tamsu::plink1
