#include "io/formats/plink2/session.hpp"

#include <algorithm>
#include <utility>

#include "io/read/accumulate.hpp"
#include "io/read/session.hpp"
#include "io/read/dosage_filter.hpp"
#include "io/formats/plink2/dosage.hpp"
#include "io/formats/plink2/haplotype.hpp"
#include "io/formats/plink2/sparse.hpp"
#include "io/read/window.hpp"

namespace tamsu::plink2 {

namespace {

bool is_constant_false(const filter::VariantFilter& filter) {
  return std::holds_alternative<filter::ConstFalse>(filter.root().node);
}

}  // namespace

// ---- hard-call filter ----

Result<Plink2HardcallFilter> Plink2HardcallFilter::make(const DenseSampleSelection& selection,
                                                        std::uint64_t sample_count,
                                                        bool all_samples) {
  Plink2HardcallFilter made;
  if (!all_samples) {
    TAMSU_ASSIGN_OR_RETURN(SelectionMask mask, make_selection_mask(selection.indices, sample_count));
    made.mask_ = std::move(mask);
  }
  return made;
}

Result<bool> Plink2HardcallFilter::passes(const filter::VariantFilter& filter,
                                          const PackedHardcalls& calls,
                                          std::span<const std::uint64_t> selected,
                                          const VariantRecord* record) const {
  std::optional<filter::VariantRecordView> view;
  if (record != nullptr) view.emplace(*record);
  const filter::VariantRecordView* view_ptr = view ? &*view : nullptr;
  const filter::GenotypeFilterPlan& plan = filter.genotype_filter_plan();
  TAMSU_ASSIGN_OR_RETURN(
      const FilterOutcome outcome,
      mask_ ? evaluate_masked_hardcall_filter(calls, *mask_, plan, filter, view_ptr, false)
            : evaluate_packed_hardcall_filter(calls, selected, true, plan, filter, view_ptr,
                                              false));
  return outcome.passed;
}

// ---- opening ----

Result<Plink2BlockSession> Plink2BlockSession::open(const Plink2Members& members,
                                                    BlockReadOptions options) {
  const std::uint64_t pending_skip = options.window ? options.window->start : 0;
  return open_impl(members, std::move(options), pending_skip);
}

Result<Plink2BlockSession> Plink2BlockSession::open_impl(const Plink2Members& members,
                                                         BlockReadOptions options,
                                                         std::uint64_t pending_skip) {
  if (options.dosage && options.sparse) {
    return TamsuError::unsupported_representation(
        "plink2 dosage block sessions do not support sparse matrices");
  }
  TAMSU_ASSIGN_OR_RETURN(File pgen_file, open_pgen_payload(members.pgen));
  TAMSU_ASSIGN_OR_RETURN(PgenHeader header,
                         read_supported_pgen_header_inner(members.pgen, pgen_file, false, 0));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_for_header(members.pgen, members.psam, options.samples,
                                                   header));
  if (options.haplotype) {
    TAMSU_TRY(check_plink2_haplotype_support(header, options.dosage));
  } else if (options.dosage) {
    TAMSU_TRY(check_plink2_dosage_support(header));
  }
  const std::uint64_t variant_count = header.variant_count;
  const std::uint64_t sample_count = header.sample_count;
  // Records serve the filter and the variant metadata only.
  const bool records_wanted = options.filter.has_value() || options.return_variants;
  TAMSU_ASSIGN_OR_RETURN(PvarLockstep pvar,
                         PvarLockstep::open(members.pvar, variant_count, records_wanted));
  TAMSU_ASSIGN_OR_RETURN(PgenRecordWalker pgen,
                         PgenRecordWalker::open(members.pgen, std::move(pgen_file),
                                                std::move(header), selection.indices.size(),
                                                !options.dosage));
  const bool all_samples = !options.samples.has_value();
  Plink2BlockSession session(std::move(pgen), std::move(pvar), std::move(options));
  session.selection_ = std::move(selection);
  session.counters_ = session.selection_.diagnostics;
  session.pending_skip_ = pending_skip;
  if (session.options_.haplotype) {
    session.haplotype_rows_ = expand_selected_samples_to_haplotypes(session.selection_);
    session.haplotypes_ = PgenHaplotypeDecodeState::new_state(session.selection_.indices.size());
  }
  if (const std::optional<filter::VariantFilter>& variant_filter = session.options_.filter) {
    if (is_constant_false(*variant_filter)) session.finished_ = true;
    TAMSU_ASSIGN_OR_RETURN(Plink2HardcallFilter hardcall_filter,
                           Plink2HardcallFilter::make(session.selection_, sample_count,
                                                      all_samples));
    session.hardcall_filter_ = std::move(hardcall_filter);
  }
  return session;
}

// ---- the walk ----

template <class Block>
Result<std::optional<BlockOutput>> Plink2BlockSession::run_block(std::uint64_t block_size,
                                                                 Block& block) {
  RetainedVariantState window(VariantWindow{std::exchange(pending_skip_, 0), block_size});
  bool stop = false;
  while (!stop && !window.window_full()) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<Plink2SourceVariant> source, pvar_.next_source_variant());
    if (!source) break;
    const filter::PartialDecision decision = options_.filter
                                                 ? options_.filter->partial_decision(source->record)
                                                 : filter::PartialDecision::keep;
    bool decoded = false;
    switch (window.metadata_decision(decision, counters_)) {
      case MetadataRetention::skip: continue;
      case MetadataRetention::stop: stop = true; continue;
      case MetadataRetention::decode_and_keep: break;
      case MetadataRetention::decode_and_decide: {
        TAMSU_ASSIGN_OR_RETURN(const bool passed, block.decide(*this, *source));
        switch (window.genotype_decision(passed, counters_)) {
          case GenotypeRetention::skip: continue;
          case GenotypeRetention::stop: stop = true; continue;
          case GenotypeRetention::keep: decoded = true; break;
        }
        break;
      }
    }
    TAMSU_TRY(block.keep(*this, *source, decoded));
  }
  TAMSU_TRY(pvar_.finish_source_if_at_pgen_end());
  if (block.width() == 0) {
    finished_ = true;
    return std::optional<BlockOutput>();
  }
  TAMSU_ASSIGN_OR_RETURN(BlockOutput output, block.finish(*this));
  return std::optional<BlockOutput>(std::move(output));
}

Result<bool> Plink2BlockSession::passes_hardcall_filter(const VariantRecord& record) const {
  return hardcall_filter_->passes(*options_.filter, pgen_.state().calls, selected(), &record);
}

ReadDiagnostics Plink2BlockSession::block_diagnostics(std::uint64_t retained) const {
  ReadDiagnostics diagnostics = counters_;
  diagnostics.retained_variants = retained;
  return diagnostics;
}

Result<std::optional<SampleMetadataBuffers>> Plink2BlockSession::block_samples() const {
  if (options_.haplotype) {
    return SampleMetadataBuffers::optional_from_records(haplotype_rows_, options_.return_samples,
                                                        true);
  }
  return SampleMetadataBuffers::optional_from_records(selection_.records, options_.return_samples,
                                                      false);
}

std::uint64_t Plink2BlockSession::reservation(std::uint64_t block_size) const {
  const std::uint64_t total = pvar_.variant_count();
  return bounded_variant_reservation(block_size, total - std::min(total, pvar_.next_index()));
}

std::optional<VariantMetadataBuffers> Plink2BlockSession::block_variants(
    std::uint64_t block_size) const {
  if (!options_.return_variants) return std::nullopt;
  return VariantMetadataBuffers::with_capacity(reservation(block_size));
}

std::optional<std::uint64_t> Plink2BlockSession::exact_block_width(std::uint64_t block_size) const {
  if (options_.filter) return std::nullopt;
  const std::uint64_t total = pvar_.variant_count();
  const std::uint64_t ahead = total - std::min(total, pvar_.next_index());
  return std::min(block_size, ahead - std::min(ahead, pending_skip_));
}

// ---- blocks ----

// Dense hard calls, sample-major.
class Plink2BlockSession::DenseHardcallBlock {
 public:
  static Result<DenseHardcallBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(
        SampleMajorHardcallOutput values,
        SampleMajorHardcallOutput::open(session.selected(), session.pgen_.header().sample_count,
                                        session.exact_block_width(block_size),
                                        session.options_.missing));
    return DenseHardcallBlock(std::move(values), session.block_variants(block_size));
  }

  Result<bool> decide(Plink2BlockSession& session, const Plink2SourceVariant& variant) {
    TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    return session.passes_hardcall_filter(variant.record);
  }
  Status keep(Plink2BlockSession& session, const Plink2SourceVariant& variant, bool decoded) {
    if (!decoded) TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    if (variants_) TAMSU_TRY(variants_->push_record(variant.record));
    return values_.push(session.pgen_.state().calls);
  }
  std::uint64_t width() const { return values_.width(); }
  Result<BlockOutput> finish(Plink2BlockSession& session) {
    const std::uint64_t kept = values_.width();
    TAMSU_ASSIGN_OR_RETURN(DenseValues finished, values_.finish());
    TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, session.block_samples());
    TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                           DenseGenotypeMatrix::new_with_layout(
                               session.selected().size(), kept, std::move(finished),
                               DenseLayout::sample_major, std::move(samples), std::move(variants_),
                               session.block_diagnostics(kept)));
    return BlockOutput(std::move(matrix));
  }

 private:
  DenseHardcallBlock(SampleMajorHardcallOutput values, std::optional<VariantMetadataBuffers> variants)
      : values_(std::move(values)), variants_(std::move(variants)) {}
  SampleMajorHardcallOutput values_;
  std::optional<VariantMetadataBuffers> variants_;
};

// Sparse hard calls, each column oriented on its minor allele.
class Plink2BlockSession::SparseHardcallBlock {
 public:
  static Result<SparseHardcallBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                           SparseColumnsOutput::open(block_size, session.reservation(block_size)));
    return SparseHardcallBlock(std::move(columns), session.block_variants(block_size));
  }

  Result<bool> decide(Plink2BlockSession& session, const Plink2SourceVariant& variant) {
    TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    return session.passes_hardcall_filter(variant.record);
  }
  Status keep(Plink2BlockSession& session, Plink2SourceVariant& variant, bool decoded) {
    if (!decoded) TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    PgenDecoderState& state = session.pgen_.state();
    state.calls.expand_selected(session.selected(), state.values, state.missing);
    TAMSU_TRY(columns_.push_genotypes(state.values, !state.missing.empty(), variant.record));
    if (variants_) TAMSU_TRY(variants_->push_record(variant.record));
    return ok_status();
  }
  std::uint64_t width() const { return columns_.width(); }
  Result<BlockOutput> finish(Plink2BlockSession& session) {
    const std::uint64_t kept = columns_.width();
    TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, session.block_samples());
    TAMSU_ASSIGN_OR_RETURN(SparseGenotypeMatrix matrix,
                           columns_.finish(session.selected().size(), std::move(samples),
                                           std::move(variants_), session.block_diagnostics(kept)));
    return BlockOutput(std::move(matrix));
  }

 private:
  SparseHardcallBlock(SparseColumnsOutput columns, std::optional<VariantMetadataBuffers> variants)
      : columns_(std::move(columns)), variants_(std::move(variants)) {}
  SparseColumnsOutput columns_;
  std::optional<VariantMetadataBuffers> variants_;
};

// Dosages, variant-major: each variant is decoded straight into its output row.
class Plink2BlockSession::DosageBlock {
 public:
  static Result<DosageBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    VariantMajorOutput values(session.selected().size(), session.options_.missing);
    if (const std::optional<std::uint64_t> width = session.exact_block_width(block_size)) {
      TAMSU_TRY(values.reserve_variants(*width));
    }
    return DosageBlock(std::move(values), session.block_variants(block_size));
  }

  Result<bool> decide(Plink2BlockSession& session, const Plink2SourceVariant& variant) {
    const std::span<float> row = values_.next_row();
    TAMSU_TRY(decode_plink2_dosages(session.pgen_, variant.index, session.selected(), row));
    TAMSU_ASSIGN_OR_RETURN(
        const FilterOutcome outcome,
        evaluate_dosage_filter(row, session.pgen_.state().missing, *session.options_.filter,
                               filter::VariantRecordView(variant.record), false));
    return outcome.passed;
  }
  Status keep(Plink2BlockSession& session, const Plink2SourceVariant& variant, bool decoded) {
    if (!decoded) {
      TAMSU_TRY(decode_plink2_dosages(session.pgen_, variant.index, session.selected(),
                                      values_.next_row()));
    }
    if (variants_) TAMSU_TRY(variants_->push_record(variant.record));
    return values_.commit_row(session.pgen_.state().missing);
  }
  std::uint64_t width() const { return values_.width(); }
  Result<BlockOutput> finish(Plink2BlockSession& session) {
    const std::uint64_t kept = values_.width();
    TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, session.block_samples());
    TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                           DenseGenotypeMatrix::new_with_layout(
                               session.selected().size(), kept, values_.finish_variant_major(),
                               DenseLayout::variant_major, std::move(samples), std::move(variants_),
                               session.block_diagnostics(kept)));
    return BlockOutput(std::move(matrix));
  }

 private:
  DosageBlock(VariantMajorOutput values, std::optional<VariantMetadataBuffers> variants)
      : values_(std::move(values)), variants_(std::move(variants)) {}
  VariantMajorOutput values_;
  std::optional<VariantMetadataBuffers> variants_;
};

// Hard-call haplotypes: the filter judges the main track; kept variants are decoded
// with their phase into two rows per sample, dense (variant-major) or sparse.
class Plink2BlockSession::HaplotypeBlock {
 public:
  static Result<HaplotypeBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    HaplotypeBlock block(session.block_variants(block_size));
    const std::uint64_t rows = 2 * session.selected().size();
    if (session.options_.sparse) {
      TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                             SparseColumnsOutput::open(block_size, session.reservation(block_size)));
      block.sparse_ = std::move(columns);
    } else {
      block.dense_.emplace(rows, session.options_.missing);
      if (const std::optional<std::uint64_t> width = session.exact_block_width(block_size)) {
        TAMSU_TRY(block.dense_->reserve_variants(*width));
      }
    }
    return block;
  }

  Result<bool> decide(Plink2BlockSession& session, const Plink2SourceVariant& variant) {
    TAMSU_ASSIGN_OR_RETURN(position_, session.pgen_.read_main_track(variant.index));
    return session.passes_hardcall_filter(variant.record);
  }
  Status keep(Plink2BlockSession& session, const Plink2SourceVariant& variant, bool decoded) {
    if (!decoded) {
      TAMSU_ASSIGN_OR_RETURN(position_, session.pgen_.read_main_track(variant.index));
    }
    if (variants_) TAMSU_TRY(variants_->push_record(variant.record));
    if (session.selected().size() == session.pgen_.header().sample_count) {
      return keep_all_samples(session, variant.index);
    }
    PgenHaplotypeDecodeState& haplotypes = *session.haplotypes_;
    TAMSU_TRY(decode_plink2_hardcall_haplotypes(session.pgen_, variant.index, position_,
                                                session.selected(), haplotypes));
    if (sparse_) return sparse_->push_haplotypes(haplotypes.values, !haplotypes.missing.empty());
    return dense_->push(haplotypes.values, haplotypes.missing);
  }
  // Every sample: decoded a byte of codes at a time, straight into the output row.
  Status keep_all_samples(Plink2BlockSession& session, std::uint64_t index) {
    const std::uint64_t rows = 2 * session.selected().size();
    std::vector<std::uint64_t>& missing = session.filter_missing_;
    if (sparse_) {
      session.filter_values_.resize(rows);
      TAMSU_TRY(decode_plink2_all_haplotypes(session.pgen_, index, position_,
                                             session.filter_values_, missing));
      return sparse_->push_haplotypes(session.filter_values_, !missing.empty());
    }
    TAMSU_TRY(decode_plink2_all_haplotypes(session.pgen_, index, position_, dense_->next_row(),
                                           missing));
    return dense_->commit_row(missing);
  }
  std::uint64_t width() const { return sparse_ ? sparse_->width() : dense_->width(); }
  Result<BlockOutput> finish(Plink2BlockSession& session) {
    const std::uint64_t kept = width();
    const std::uint64_t rows = 2 * session.selected().size();
    TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, session.block_samples());
    if (sparse_) {
      TAMSU_ASSIGN_OR_RETURN(SparseGenotypeMatrix matrix,
                             sparse_->finish(rows, std::move(samples), std::move(variants_),
                                             session.block_diagnostics(kept)));
      return BlockOutput(std::move(matrix));
    }
    TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                           DenseGenotypeMatrix::new_with_layout(
                               rows, kept, dense_->finish_variant_major(), DenseLayout::variant_major,
                               std::move(samples), std::move(variants_),
                               session.block_diagnostics(kept)));
    return BlockOutput(std::move(matrix));
  }

 private:
  explicit HaplotypeBlock(std::optional<VariantMetadataBuffers> variants)
      : variants_(std::move(variants)) {}
  std::optional<VariantMajorOutput> dense_;
  std::optional<SparseColumnsOutput> sparse_;
  std::optional<VariantMetadataBuffers> variants_;
  std::size_t position_ = 0;
};

// Haplotype dosages, variant-major; the filter judges each sample's total dosage.
class Plink2BlockSession::HaplotypeDosageBlock {
 public:
  static Result<HaplotypeDosageBlock> open(Plink2BlockSession& session,
                                           std::uint64_t block_size) {
    VariantMajorOutput values(2 * session.selected().size(), session.options_.missing);
    if (const std::optional<std::uint64_t> width = session.exact_block_width(block_size)) {
      TAMSU_TRY(values.reserve_variants(*width));
    }
    return HaplotypeDosageBlock(std::move(values), session.block_variants(block_size));
  }

  Result<bool> decide(Plink2BlockSession& session, const Plink2SourceVariant& variant) {
    PgenHaplotypeDecodeState& haplotypes = *session.haplotypes_;
    TAMSU_TRY(decode_plink2_haplotype_dosages(session.pgen_, variant.index, session.selected(),
                                              haplotypes));
    sum_haplotype_pairs(haplotypes, session.filter_values_, session.filter_missing_);
    TAMSU_ASSIGN_OR_RETURN(
        const FilterOutcome outcome,
        evaluate_dosage_filter(session.filter_values_, session.filter_missing_,
                               *session.options_.filter, filter::VariantRecordView(variant.record),
                               false));
    return outcome.passed;
  }
  Status keep(Plink2BlockSession& session, const Plink2SourceVariant& variant, bool decoded) {
    PgenHaplotypeDecodeState& haplotypes = *session.haplotypes_;
    if (!decoded) {
      TAMSU_TRY(decode_plink2_haplotype_dosages(session.pgen_, variant.index, session.selected(),
                                                haplotypes));
    }
    if (variants_) TAMSU_TRY(variants_->push_record(variant.record));
    return values_.push(haplotypes.values, haplotypes.missing);
  }
  std::uint64_t width() const { return values_.width(); }
  Result<BlockOutput> finish(Plink2BlockSession& session) {
    const std::uint64_t kept = values_.width();
    TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, session.block_samples());
    TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                           DenseGenotypeMatrix::new_with_layout(
                               2 * session.selected().size(), kept, values_.finish_variant_major(),
                               DenseLayout::variant_major, std::move(samples), std::move(variants_),
                               session.block_diagnostics(kept)));
    return BlockOutput(std::move(matrix));
  }

 private:
  HaplotypeDosageBlock(VariantMajorOutput values, std::optional<VariantMetadataBuffers> variants)
      : values_(std::move(values)), variants_(std::move(variants)) {}
  VariantMajorOutput values_;
  std::optional<VariantMetadataBuffers> variants_;
};

// ---- the block contract ----

Result<std::optional<BlockOutput>> Plink2BlockSession::next_block(std::uint64_t block_size) {
  using Block = std::optional<BlockOutput>;
  if (block_size == 0 || finished_ || pvar_.finished()) return Block();
  if (options_.haplotype && options_.dosage) {
    TAMSU_ASSIGN_OR_RETURN(HaplotypeDosageBlock block, HaplotypeDosageBlock::open(*this, block_size));
    return run_block(block_size, block);
  }
  if (options_.haplotype) {
    TAMSU_ASSIGN_OR_RETURN(HaplotypeBlock block, HaplotypeBlock::open(*this, block_size));
    return run_block(block_size, block);
  }
  if (options_.dosage) {
    TAMSU_ASSIGN_OR_RETURN(DosageBlock block, DosageBlock::open(*this, block_size));
    return run_block(block_size, block);
  }
  if (options_.sparse) {
    TAMSU_ASSIGN_OR_RETURN(SparseHardcallBlock block, SparseHardcallBlock::open(*this, block_size));
    return run_block(block_size, block);
  }
  TAMSU_ASSIGN_OR_RETURN(DenseHardcallBlock block, DenseHardcallBlock::open(*this, block_size));
  return run_block(block_size, block);
}

Result<BlockOutput> Plink2BlockSession::empty_output() const {
  const bool haplotype = options_.haplotype;
  const bool variant_major = haplotype || options_.dosage;
  const EmptyOutputShape shape{haplotype ? std::span<const SampleRecord>(haplotype_rows_)
                                         : std::span<const SampleRecord>(selection_.records),
                               haplotype,
                               variant_major ? DenseLayout::variant_major : DenseLayout::sample_major,
                               options_.sparse};
  return make_empty_block_output(shape, options_, counters_);
}

Result<BlockOutput> read_plink2_windowed(const Plink2Members& members, BlockReadOptions options) {
  // A read without a window is one block as large as any source can be.
  constexpr std::uint64_t kUnbounded = std::uint64_t{1} << 62;
  const std::uint64_t block_size = options.window ? options.window->length : kUnbounded;
  TAMSU_ASSIGN_OR_RETURN(Plink2BlockSession session,
                         Plink2BlockSession::open(members, std::move(options)));
  if (block_size > 0) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> block, session.next_block(block_size));
    if (block) return std::move(*block);
  }
  return session.empty_output();
}

}  // namespace tamsu::plink2
