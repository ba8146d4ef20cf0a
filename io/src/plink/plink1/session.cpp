/*
 * Streams the variants of a PLINK 1 .bed/.bim/.fam set as dense or sparse blocks. open_windowed
 * parses the samples and infers the variant count from the .bed size. It also builds the decoder,
 * batch and optional keep-list mask, and stores the window start as a number of passing variants
 * to skip. next_source_variant walks the .bed indexes, reading one .bim record per variant when
 * records are needed. next_emitted applies the metadata filter, then the genotype filter, then the
 * skip count. The block builders pull variants from next_emitted until their quota is met, and a
 * whole-file read is a single block of such a session.
 */
#include "plink/plink1/session.hpp"

#include <algorithm>
#include <limits>

namespace tamsu {

namespace {

// Used for quota = skip + block_size, so a huge window start or length saturates at the maximum
// instead of wrapping to a small quota that would end the block early.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A filter that is constant false leaves the session exhausted from the start, so no block reads
// any variant.
bool is_constant_false(const filter::VariantFilter& filter) {
  return std::holds_alternative<filter::ConstFalse>(filter.root().node);
}

}  // namespace

Result<Plink1BlockSession> Plink1BlockSession::open_windowed(const Plink1Paths& paths,
                                                             BlockReadOptions options,
                                                             std::uint64_t window_start,
                                                             bool bim_records_needed) {
  // Unsupported option combinations are rejected before any file is opened.
  if (options.haplotype) {
    return TamsuError::unsupported_representation(
        "plink1 block reads support genotype matrices only");
  }
  if (options.dosage) {
    return TamsuError::unsupported_representation("plink1 block reads support hardcall values only");
  }
  TAMSU_ASSIGN_OR_RETURN(File bed, open_bed_file(paths.bed));
  TAMSU_ASSIGN_OR_RETURN(const std::vector<SampleRecord> fam, parse_fam(paths.fam));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(fam, options.samples, paths.bed));
  // The decoder and the byte layout use the full .fam count, and the selection is applied only
  // when counting or expanding.
  const std::uint64_t sample_count = fam.size();
  const std::uint64_t bytes_per_variant = bed_bytes_per_variant(sample_count);
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t variant_count,
                         infer_bed_variant_count(bed, sample_count, bytes_per_variant));
  TAMSU_ASSIGN_OR_RETURN(BimRecordReader bim, BimRecordReader::open(paths.bim));

  // Captured before the options are moved into the session.
  const bool all_samples = !options.samples.has_value();
  Plink1BlockSession session(std::move(bed), std::move(bim), paths, std::move(options));
  session.selection_ = std::move(selection);
  session.sample_count_ = sample_count;
  session.bytes_per_variant_ = bytes_per_variant;
  session.bed_variant_count_ = variant_count;
  session.decoder_ = Plink1DecoderState::new_state(sample_count, bytes_per_variant,
                                                   session.selection_.indices.size());
  session.batch_ = HardcallBatch::new_batch(sample_count);
  session.counters_ = session.selection_.diagnostics;
  session.all_samples_ = all_samples;
  // The mask exists only for a keep list. next_emitted uses the masked evaluator when the mask is
  // present and otherwise counts over every sample.
  if (!all_samples) {
    TAMSU_ASSIGN_OR_RETURN(SelectionMask mask,
                           make_selection_mask(session.selection_.indices, sample_count));
    session.selection_mask_ = std::move(mask);
  }
  session.bim_records_needed_ = bim_records_needed;
  // The window start is not a seek. It becomes the number of filter-passing variants that the
  // first block discards, so a window is measured in variants that pass the filter.
  session.pending_skip_ = window_start;
  if (session.options_.filter) {
    session.plan_ = session.options_.filter->genotype_filter_plan();
    // plan_ is set only alongside a filter, and next_emitted dereferences it only under that
    // condition.
    if (is_constant_false(*session.options_.filter)) session.exhausted_ = true;
  }
  return session;
}

Result<std::optional<Plink1BlockSession::SourceVariant>> Plink1BlockSession::next_source_variant() {
  using Next = std::optional<SourceVariant>;
  if (exhausted_) return Next();
  if (next_index_ < bed_variant_count_) {
    SourceVariant variant{next_index_, std::nullopt};
    // The .bim is read in step with the .bed. Running out first is an error, and extra records are
    // checked in finish_source_stream.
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
  // A block that meets its quota exactly at the last .bed variant never calls next_source_variant
  // again. This call still runs the .bim length check and marks the session exhausted.
  if (next_index_ == bed_variant_count_ && !exhausted_) return finish_source_stream();
  return ok_status();
}

Status Plink1BlockSession::load_packed(std::uint64_t index) {
  // Overwrites decoder_.packed, so only the most recently loaded variant is held there.
  return read_plink1_variant_packed(bed_, index, bytes_per_variant_, sample_count_, decoder_);
}

Result<std::optional<Plink1BlockSession::Emitted>> Plink1BlockSession::next_emitted(
    std::uint64_t skip, std::uint64_t quota, std::uint64_t& passed) {
  using Next = std::optional<Emitted>;
  // `passed` counts every variant that passes the filters, including skipped ones. For example,
  // with skip 10 and quota 15, the first 10 passing variants are discarded and the next 5 are
  // returned one per call.
  while (passed < quota) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<SourceVariant> source, next_source_variant());
    if (!source) return Next();
    ++counters_.candidate_variants;
    bool packed_loaded = false;
    if (options_.filter) {
      const filter::VariantFilter& variant_filter = *options_.filter;
      bool needs_genotype = true;
      // Without a .bim record, the metadata decision is skipped and the genotype test always runs
      // with a null view. That path works only for filters that use genotype statistics alone.
      if (source->record) {
        const filter::PartialDecision decision = variant_filter.partial_decision(*source->record);
        if (decision == filter::PartialDecision::drop) {
          ++counters_.dropped_metadata_variants;
          continue;
        }
        // A metadata decision that settles the variant without genotypes leaves needs_genotype
        // false, so the variant passes without being loaded.
        needs_genotype = decision == filter::PartialDecision::needs_genotype;
      }
      if (needs_genotype) {
        TAMSU_TRY(load_packed(source->index));
        packed_loaded = true;
        std::optional<filter::VariantRecordView> view;
        if (source->record) view.emplace(*source->record);
        const filter::VariantRecordView* view_ptr = view ? &*view : nullptr;
        // need_stats is false, so a plan that decides from the counts alone returns without
        // building statistics.
        TAMSU_ASSIGN_OR_RETURN(
            const FilterOutcome outcome,
            selection_mask_
                ? evaluate_masked_hardcall_filter(decoder_.packed, *selection_mask_, *plan_,
                                                  variant_filter, view_ptr, false)
                : evaluate_packed_hardcall_filter(decoder_.packed, selection_.indices, true,
                                                  *plan_, variant_filter, view_ptr, false));
        if (!outcome.passed) {
          ++counters_.dropped_genotype_variants;
          continue;
        }
      }
    }
    // The comparison uses the value before the increment, so the first `skip` passing variants are
    // dropped.
    if (passed++ < skip) continue;
    // packed_loaded tells the caller whether decoder_.packed already holds this variant or must be
    // loaded.
    return Next(Emitted{source->index, std::move(source->record), packed_loaded});
  }
  return Next();
}

std::uint64_t Plink1BlockSession::block_width(std::uint64_t block_size) const {
  // Caps the width at the .bed variants not yet read, counting from next_index_. Skipped and
  // filtered variants only make the kept count smaller than this.
  return std::min(block_size, bed_variant_count_ - next_index_);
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

Result<std::optional<DenseGenotypeMatrix>> Plink1BlockSession::next_dense_block(
    std::uint64_t block_size) {
  using Block = std::optional<DenseGenotypeMatrix>;
  if (block_size == 0 || exhausted_) return Block();
  const std::uint64_t rows = selection_.indices.size();
  const std::uint64_t width = block_width(block_size);
  std::uint64_t cells = 0;
  // The cell count and its byte size are checked for overflow before any allocation.
  if (__builtin_mul_overflow(rows, width, &cells) || cells > SIZE_MAX / sizeof(float)) {
    return TamsuError::internal("dense block shape " + std::to_string(rows) + " x " +
                                std::to_string(block_size) + " is out of range");
  }
  DenseValues values(cells);
  // Without a filter every column up to the end of the .bed will be written.
  if (!options_.filter) advise_huge_pages(values.data(), cells * sizeof(float));
  std::optional<VariantMetadataBuffers> variants;
  if (options_.return_variants) variants = VariantMetadataBuffers::with_capacity(width);

  batch_.clear();
  // The pending skip applies to the first block only; later blocks start with zero.
  const std::uint64_t skip = std::exchange(pending_skip_, 0);
  const std::uint64_t quota = saturating_add(skip, block_size);
  std::uint64_t passed = 0;
  std::uint64_t written = 0;  // columns already flushed from the batch
  std::uint64_t kept = 0;
  // Writes the batched columns into the sample-major buffer starting at column `written`, using
  // the decoder's value and missing vectors as scratch. It runs whenever the batch fills and once
  // more after the loop, so a partial batch is not lost.
  const auto flush = [&]() {
    return flush_hardcall_batch_into_sample_major(batch_, selection_.indices, rows, written, width,
                                                  values, options_.missing, decoder_.values,
                                                  decoder_.missing);
  };
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<Emitted> emitted, next_emitted(skip, quota, passed));
    if (!emitted) break;
    // Variants that passed without a genotype test are loaded here.
    if (!emitted->packed_loaded) TAMSU_TRY(load_packed(emitted->index));
    // Records exist here because dense_read_needs_bim reports true whenever variant metadata is
    // returned.
    if (variants) TAMSU_TRY(variants->push_record(*emitted->record));
    // Pushed before the next load overwrites decoder_.packed.
    batch_.push(decoder_.packed);
    if (batch_.full()) TAMSU_TRY(flush());
    ++kept;
  }
  TAMSU_TRY(finish_source_if_done());
  TAMSU_TRY(flush());
  // An empty result is reported as no block; read_plink1_as_one_block then builds a zero-column
  // output.
  if (kept == 0) return Block();
  // The buffer was sized for `width` columns, and filtering or the end of the .bed can leave
  // fewer.
  shrink_sample_major_width(values, rows, width, kept);
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         DenseGenotypeMatrix::new_with_layout(
                             rows, kept, std::move(values), DenseLayout::sample_major,
                             std::move(samples), std::move(variants), block_diagnostics(kept)));
  return Block(std::move(matrix));
}

Result<std::optional<SparseGenotypeMatrix>> Plink1BlockSession::next_sparse_block(
    std::uint64_t block_size) {
  using Block = std::optional<SparseGenotypeMatrix>;
  if (block_size == 0 || exhausted_) return Block();
  TAMSU_TRY(checked_sparse_indptr_len(block_size));
  const std::uint64_t width = block_width(block_size);
  std::vector<std::int32_t> indptr;
  indptr.reserve(width + 1);
  indptr.push_back(0);
  std::vector<std::int32_t> indices;
  std::vector<float> data;
  std::optional<VariantMetadataBuffers> variants;
  if (options_.return_variants) variants = VariantMetadataBuffers::with_capacity(width);

  const std::uint64_t skip = std::exchange(pending_skip_, 0);
  const std::uint64_t quota = saturating_add(skip, block_size);
  std::uint64_t passed = 0;
  std::uint64_t kept = 0;
  while (true) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<Emitted> emitted, next_emitted(skip, quota, passed));
    if (!emitted) break;
    if (!emitted->packed_loaded) TAMSU_TRY(load_packed(emitted->index));
    decoder_.packed.expand_selected(selection_.indices, decoder_.values, decoder_.missing);
    // Sparse output rejects any missing call in the selected samples.
    TAMSU_TRY(reject_sparse_missing(!decoder_.missing.empty()));
    // Sparse reads always open with bim_records_needed set, so the record is present.
    VariantRecord& record = *emitted->record;
    // Values are flipped to the minor allele using the record before the column is appended.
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

Result<DenseGenotypeMatrix> Plink1BlockSession::empty_dense_output() const {
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  std::optional<VariantMetadataBuffers> variants;
  if (options_.return_variants) variants = VariantMetadataBuffers::with_capacity(0);
  return DenseGenotypeMatrix::new_with_layout(selection_.indices.size(), 0, {},
                                              DenseLayout::sample_major, std::move(samples),
                                              std::move(variants), block_diagnostics(0));
}

Result<SparseGenotypeMatrix> Plink1BlockSession::empty_sparse_output() const {
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, block_samples());
  std::optional<VariantMetadataBuffers> variants;
  if (options_.return_variants) variants = VariantMetadataBuffers::with_capacity(0);
  return SparseGenotypeMatrix::new_matrix(selection_.indices.size(), 0, {0}, {}, {},
                                          std::move(samples), std::move(variants),
                                          block_diagnostics(0));
}

Result<SourceMetadata> read_plink1_metadata(const Plink1Paths& paths) {
  TAMSU_TRY(check_path_exists(paths.bed));
  TAMSU_ASSIGN_OR_RETURN(const std::vector<SampleRecord> fam, parse_fam(paths.fam));
  TAMSU_ASSIGN_OR_RETURN(VariantMetadataBuffers variants, parse_bim_metadata(paths.bim));
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers samples, SampleMetadataBuffers::from_records(fam, false));
  return SourceMetadata{std::move(samples), std::move(variants), true, false, false};
}

namespace {

// The request's sample list and filter are moved out, so the caller must not read them from the
// request afterwards.
BlockReadOptions block_options_of(Plink1ReadRequest& request, bool sparse) {
  BlockReadOptions options;
  options.samples = std::move(request.samples);
  options.filter = std::move(request.filter);
  options.sparse = sparse;
  options.return_samples = request.return_samples;
  options.return_variants = request.return_variants;
  options.missing = request.missing;
  return options;
}

// The .bim may go unread only when nothing asks for its records: a windowed read that
// returns no metadata, with no filter or one that looks at genotype statistics only.
bool dense_read_needs_bim(const Plink1ReadRequest& request) {
  const bool filter_needs_no_metadata =
      !request.filter ||
      (request.filter->requires_genotype_stats() && request.filter->is_genotype_stats_only());
  // Only a windowed read that returns no sample or variant metadata, with no filter or a filter on
  // genotype statistics alone, skips the .bim. Every other read parses it.
  return !(request.window && !request.return_samples && !request.return_variants &&
           filter_needs_no_metadata);
}

// A whole read is one block of a session, as large as the window (or the .bed).
template <bool Sparse>
auto read_plink1_as_one_block(const Plink1Paths& paths, Plink1ReadRequest request,
                              bool needs_bim)
    -> Result<std::conditional_t<Sparse, SparseGenotypeMatrix, DenseGenotypeMatrix>> {
  const std::optional<VariantWindow> window = request.window;
  TAMSU_ASSIGN_OR_RETURN(Plink1BlockSession session,
                         Plink1BlockSession::open_windowed(paths, block_options_of(request, Sparse),
                                                           window ? window->start : 0, needs_bim));
  // Because the window start is a skip count, the window length also counts filter-passing
  // variants.
  const std::uint64_t block_size = window ? window->length : session.bed_variant_count();
  if constexpr (Sparse) {
    TAMSU_ASSIGN_OR_RETURN(auto block, session.next_sparse_block(block_size));
    // An empty result still carries the sample metadata and diagnostics, with zero variant
    // columns.
    if (!block) return session.empty_sparse_output();
    return std::move(*block);
  } else {
    TAMSU_ASSIGN_OR_RETURN(auto block, session.next_dense_block(block_size));
    if (!block) return session.empty_dense_output();
    return std::move(*block);
  }
}

}  // namespace

Result<DenseGenotypeMatrix> read_plink1_dense_windowed(const Plink1Paths& paths,
                                                       Plink1ReadRequest request) {
  const bool needs_bim = dense_read_needs_bim(request);
  return read_plink1_as_one_block<false>(paths, std::move(request), needs_bim);
}

Result<SparseGenotypeMatrix> read_plink1_sparse_windowed(const Plink1Paths& paths,
                                                         Plink1ReadRequest request) {
  // The .bim is always read because the minor-allele flip needs each variant's record.
  return read_plink1_as_one_block<true>(paths, std::move(request), true);
}

}  // namespace tamsu
