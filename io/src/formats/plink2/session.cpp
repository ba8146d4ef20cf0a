/*
 * Drives a PLINK 2 block session. open reads the .pgen header, selects samples from the .psam,
 * checks that the requested representation is supported, and pairs a PgenRecordWalker with a
 * PvarLockstep so that variant indices coming from the .pvar drive the record reads. next_block
 * picks one of five block types by read kind and hands it to read_block. Each block type has a
 * decide step, which decodes and filters, and a keep step, which decodes only when `decoded` is
 * false and then pushes metadata and values. Hard-call blocks judge the packed main track through
 * Plink2HardcallFilter, while dosage blocks judge the decoded values. The scratch vectors
 * filter_values_ and filter_missing_ live on the session and are reused for every variant.
 */
#include "io/formats/plink2/session.hpp"

#include <algorithm>
#include <utility>

#include "io/formats/plink2/dosage.hpp"
#include "io/formats/plink2/haplotype.hpp"
#include "io/read/accumulate.hpp"
#include "io/read/dosage_filter.hpp"

namespace tamsu::plink2 {

// ---- hard-call filter ----

Result<Plink2HardcallFilter> Plink2HardcallFilter::make(const DenseSampleSelection& selection,
                                                        std::uint64_t sample_count,
                                                        bool all_samples) {
  Plink2HardcallFilter made;
  // Only a keep list needs a mask. With all samples the mask stays empty, and passes falls back to
  // walking the `selected` index list.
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
  // The record view is built only when a record is given; otherwise both evaluators receive a null
  // view pointer.
  std::optional<filter::VariantRecordView> view;
  if (record != nullptr) view.emplace(*record);
  const filter::VariantRecordView* view_ptr = view ? &*view : nullptr;
  const filter::GenotypeFilterPlan& plan = filter.genotype_filter_plan();
  // The masked evaluator works from the packed calls and the mask. The unmasked one walks the
  // `selected` indices over the same packed calls.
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
  // Dosage blocks have only dense output here, so this request is refused before the .pgen is
  // opened.
  if (options.dosage() && options.sparse()) {
    return TamsuError::unsupported_representation(
        "plink2 dosage block sessions do not support sparse matrices");
  }
  TAMSU_ASSIGN_OR_RETURN(File pgen_file, open_pgen_payload(members.pgen));
  TAMSU_ASSIGN_OR_RETURN(PgenHeader header,
                         read_supported_pgen_header_inner(members.pgen, pgen_file, false, 0));
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_for_header(members.pgen, members.psam, options.samples,
                                                   header));
  // Haplotype reads get the haplotype check, which is told whether dosages are wanted. Plain
  // dosage reads get the dosage check, and hard-call reads need neither.
  if (options.haplotype()) {
    TAMSU_TRY(check_plink2_haplotype_support(header, options.dosage()));
  } else if (options.dosage()) {
    TAMSU_TRY(check_plink2_dosage_support(header));
  }
  const std::uint64_t variant_count = header.variant_count;
  const std::uint64_t sample_count = header.sample_count;
  // Records serve the filter and the variant metadata only.
  const bool records_wanted = options.filter.has_value() || options.return_variants;
  // When there is no filter and no variant metadata is asked for, the lockstep only checks row
  // positions and hands out empty VariantRecords.
  TAMSU_ASSIGN_OR_RETURN(PvarLockstep pvar,
                         PvarLockstep::open(members.pvar, variant_count, records_wanted));
  // Non-dosage reads set hardcalls_only, so fixed-width records are read only up to the end of
  // their hard-call track (see read_main_track).
  TAMSU_ASSIGN_OR_RETURN(PgenRecordWalker pgen,
                         PgenRecordWalker::open(members.pgen, std::move(pgen_file),
                                                std::move(header), selection.indices.size(),
                                                !options.dosage()));
  // Taken here because `options` is moved into the session state on the next line.
  const bool all_samples = !options.samples.has_value();
  Plink2BlockSession session(std::move(pgen), std::move(pvar),
                             SessionState(std::move(options), std::move(selection)));
  // From here on, options and selection are read back from the session's own state, since the
  // locals have been moved from.
  const SessionState& state = session.state_;
  if (state.options().haplotype()) {
    // The haplotype blocks dereference haplotypes_ without checking it, so it must be created for
    // every haplotype read kind.
    session.haplotypes_ = PgenHaplotypeDecodeState::new_state(state.selected().size());
  }
  // A hard-call filter exists only alongside a variant filter. passes_hardcall_filter dereferences
  // both, so decide must only run when a filter is present.
  if (state.filter() != nullptr) {
    TAMSU_ASSIGN_OR_RETURN(Plink2HardcallFilter hardcall_filter,
                           Plink2HardcallFilter::make(state.selection(), sample_count, all_samples));
    session.hardcall_filter_ = std::move(hardcall_filter);
  }
  return session;
}

// ---- the walk ----

filter::PartialDecision Plink2BlockSession::metadata_decision(
    const Plink2SourceVariant& variant) const {
  const filter::VariantFilter* filter = state_.filter();
  // With no filter, every variant is kept on its metadata alone.
  return filter != nullptr ? filter->partial_decision(variant.record) : filter::PartialDecision::keep;
}

Result<bool> Plink2BlockSession::passes_hardcall_filter(const VariantRecord& record) const {
  // Judges whatever the walker's `calls` currently hold, so this variant's main track must be the
  // one read last.
  return hardcall_filter_->passes(*state_.filter(), pgen_.state().calls, selected(), &record);
}

std::uint64_t Plink2BlockSession::reservation(std::uint64_t block_size) const {
  const std::uint64_t total = pvar_.variant_count();
  // Variants left are the total minus the next index, clamped at zero. For example, with a total
  // of 100, next index 95 and a block of 10, the reservation is bounded by 5.
  return bounded_variant_reservation(block_size, total - std::min(total, pvar_.next_index()));
}

std::uint64_t Plink2BlockSession::exact_reservation(std::uint64_t block_size) const {
  return exact_block_width(block_size).value_or(0);
}

std::optional<std::uint64_t> Plink2BlockSession::exact_block_width(std::uint64_t block_size) const {
  // With a filter, the number of variants that pass cannot be known ahead of time.
  if (state_.filter() != nullptr) return std::nullopt;
  const std::uint64_t total = pvar_.variant_count();
  const std::uint64_t ahead = total - std::min(total, pvar_.next_index());
  // The pending skip (the window start) is taken off the variants ahead, also clamped. For
  // example, with a total of 100, next index 0, a skip of 30 and a block of 200, the width is 70.
  return std::min(block_size, ahead - std::min(ahead, state_.pending_skip()));
}

// ---- blocks ----

// Dense hard calls, sample-major.
struct Plink2BlockSession::DenseHardcallBlock
    : BlockParts<Plink2BlockSession, SampleMajorHardcallOutput> {
  static Result<DenseHardcallBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(
        SampleMajorHardcallOutput values,
        SampleMajorHardcallOutput::open(session.selected(), session.pgen_.header().sample_count,
                                        session.exact_block_width(block_size),
                                        session.state_.missing(), session.state_.dtype()));
    // open_block_rows supplies the variant metadata buffers when metadata is wanted.
    return DenseHardcallBlock{{session, std::move(values), open_block_rows(session, block_size)}};
  }

  Result<bool> decide(const Plink2SourceVariant& variant) {
    // The decoded calls stay in the walker's state, so keep can push them without reading the
    // record again.
    TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    return session.passes_hardcall_filter(variant.record);
  }
  Status keep(const Plink2SourceVariant& variant, bool decoded) {
    // Reached without decide when no decode happened yet, for instance when no filter is set.
    if (!decoded) TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    if (variants) TAMSU_TRY(variants->push_record(variant.record));
    // The whole packed track is pushed; the output was opened with the selection and picks the
    // selected samples itself.
    return values.push(session.pgen_.state().calls);
  }
};

// Sparse hard calls, each column oriented on its minor allele.
struct Plink2BlockSession::SparseHardcallBlock : BlockParts<Plink2BlockSession, SparseColumnsOutput> {
  static Result<SparseHardcallBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    return open_sparse_block<SparseHardcallBlock>(session, block_size);
  }

  Result<bool> decide(const Plink2SourceVariant& variant) {
    TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    return session.passes_hardcall_filter(variant.record);
  }
  Status keep(Plink2SourceVariant& variant, bool decoded) {
    if (!decoded) TAMSU_TRY(session.pgen_.read_main_track(variant.index));
    PgenDecoderState& state = session.pgen_.state();
    // Orientation on the minor allele happens in push_minor_allele_calls. It receives the record
    // and the decoder state's values and missing buffers.
    TAMSU_TRY(values.push_minor_allele_calls(state.calls, session.selected(), &variant.record,
                                             state.values, state.missing));
    if (variants) TAMSU_TRY(variants->push_record(variant.record));
    return ok_status();
  }
};

// Dosages, variant-major: each variant is decoded straight into its output row.
struct Plink2BlockSession::DosageBlock : BlockParts<Plink2BlockSession, VariantMajorOutput> {
  static Result<DosageBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(VariantMajorOutput values,
                           open_variant_major(session.state_, session.exact_reservation(block_size)));
    return DosageBlock{{session, std::move(values), open_block_rows(session, block_size)}};
  }

  Result<bool> decide(const Plink2SourceVariant& variant) {
    // decide writes the dosages straight into the next output row, and the filter judges that row.
    // keep then commits the row that decide wrote.
    const std::span<float> row = values.next_row();
    TAMSU_TRY(decode_plink2_dosages(session.pgen_, variant.index, session.selected(), row));
    TAMSU_ASSIGN_OR_RETURN(
        const FilterOutcome outcome,
        evaluate_dosage_filter(row, session.pgen_.state().missing, *session.state_.filter(),
                               filter::VariantRecordView(variant.record), false));
    return outcome.passed;
  }
  Status keep(const Plink2SourceVariant& variant, bool decoded) {
    if (!decoded) {
      // Without a prior decide, the dosages are decoded here into the next row before it is
      // committed.
      TAMSU_TRY(decode_plink2_dosages(session.pgen_, variant.index, session.selected(),
                                      values.next_row()));
    }
    if (variants) TAMSU_TRY(variants->push_record(variant.record));
    // The row is committed together with the missing list that the dosage decode left in the
    // decoder state.
    return values.commit_row(session.pgen_.state().missing);
  }
};

// Hard-call haplotypes: the filter judges the main track; kept variants are decoded
// with their phase into two rows per sample, dense (variant-major) or sparse.
class Plink2BlockSession::HaplotypeBlock {
 public:
  static Result<HaplotypeBlock> open(Plink2BlockSession& session, std::uint64_t block_size) {
    HaplotypeBlock block(session, open_block_rows(session, block_size));
    // Sparse columns reserve by the bounded estimate, while dense rows reserve the exact width,
    // which is zero when a filter makes it unknown.
    if (session.state_.options().sparse()) {
      TAMSU_ASSIGN_OR_RETURN(SparseColumnsOutput columns,
                             SparseColumnsOutput::open(block_size, session.reservation(block_size),
                                                       session.state_.dtype()));
      block.sparse_ = std::move(columns);
    } else {
      TAMSU_ASSIGN_OR_RETURN(VariantMajorOutput values,
                             open_variant_major(session.state_, session.exact_reservation(block_size)));
      block.dense_ = std::move(values);
    }
    return block;
  }

  Result<bool> decide(const Plink2SourceVariant& variant) {
    // position_ keeps the byte position just after the main track; the haplotype decoders continue
    // from there in the same record.
    TAMSU_ASSIGN_OR_RETURN(position_, session_.pgen_.read_main_track(variant.index));
    return session_.passes_hardcall_filter(variant.record);
  }
  Status keep(const Plink2SourceVariant& variant, bool decoded) {
    if (!decoded) {
      TAMSU_ASSIGN_OR_RETURN(position_, session_.pgen_.read_main_track(variant.index));
    }
    if (variants_) TAMSU_TRY(variants_->push_record(variant.record));
    // When the selection covers every sample, the row is decoded directly, without the per-sample
    // haplotype decode state.
    if (session_.selected().size() == session_.pgen_.header().sample_count) {
      return keep_all_samples(variant.index);
    }
    PgenHaplotypeDecodeState& haplotypes = *session_.haplotypes_;
    TAMSU_TRY(decode_plink2_hardcall_haplotypes(session_.pgen_, variant.index, position_,
                                                session_.selected(), haplotypes));
    // Both paths push the values and missing list left in the haplotype state.
    if (sparse_) return push_sparse(haplotypes.values, haplotypes.missing);
    return dense_->push(haplotypes.values, haplotypes.missing);
  }
  std::uint64_t width() const { return sparse_ ? sparse_->width() : dense_->width(); }
  Result<BlockOutput> finish() {
    if (sparse_) return finish_block_output(session_.state_, *sparse_, std::move(variants_));
    return finish_block_output(session_.state_, *dense_, std::move(variants_));
  }

 private:
  HaplotypeBlock(Plink2BlockSession& session, std::optional<VariantMetadataBuffers> variants)
      : session_(session), variants_(std::move(variants)) {}

  // Every sample: decoded a byte of codes at a time, straight into the output row.
  Status keep_all_samples(std::uint64_t index) {
    // Reuses the session's scratch missing list in both branches.
    std::vector<std::uint64_t>& missing = session_.filter_missing_;
    if (sparse_) {
      // Resized on every call to the session's row count, the two haplotype rows per sample.
      session_.filter_values_.resize(session_.state_.row_count());
      TAMSU_TRY(decode_plink2_all_haplotypes(session_.pgen_, index, position_,
                                             session_.filter_values_, missing));
      return push_sparse(session_.filter_values_, missing);
    }
    TAMSU_TRY(decode_plink2_all_haplotypes(session_.pgen_, index, position_, dense_->next_row(),
                                           missing));
    return dense_->commit_row(missing);
  }
  // Sparse haplotype columns are stored as they are (no orientation).
  Status push_sparse(std::span<const float> values, std::span<const std::uint64_t> missing) {
    // Any missing call makes the sparse push fail instead of storing the column.
    TAMSU_TRY(reject_sparse_missing(!missing.empty()));
    return sparse_->push(values);
  }

  Plink2BlockSession& session_;
  std::optional<VariantMajorOutput> dense_;
  std::optional<SparseColumnsOutput> sparse_;
  std::optional<VariantMetadataBuffers> variants_;
  // Set by decide or keep before any haplotype decode reads it.
  std::size_t position_ = 0;
};

// Haplotype dosages, variant-major; the filter judges each sample's total dosage.
struct Plink2BlockSession::HaplotypeDosageBlock : BlockParts<Plink2BlockSession, VariantMajorOutput> {
  static Result<HaplotypeDosageBlock> open(Plink2BlockSession& session,
                                           std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(VariantMajorOutput values,
                           open_variant_major(session.state_, session.exact_reservation(block_size)));
    return HaplotypeDosageBlock{{session, std::move(values), open_block_rows(session, block_size)}};
  }

  Result<bool> decide(const Plink2SourceVariant& variant) {
    PgenHaplotypeDecodeState& haplotypes = *session.haplotypes_;
    TAMSU_TRY(decode_plink2_haplotype_dosages(session.pgen_, variant.index, session.selected(),
                                              haplotypes));
    // The filter judges each sample's total of its two haplotypes, placed in the session scratch.
    // keep then pushes the separate haplotype values, not the totals.
    sum_haplotype_pairs(haplotypes, session.filter_values_, session.filter_missing_);
    TAMSU_ASSIGN_OR_RETURN(
        const FilterOutcome outcome,
        evaluate_dosage_filter(session.filter_values_, session.filter_missing_,
                               *session.state_.filter(), filter::VariantRecordView(variant.record),
                               false));
    return outcome.passed;
  }
  Status keep(const Plink2SourceVariant& variant, bool decoded) {
    PgenHaplotypeDecodeState& haplotypes = *session.haplotypes_;
    if (!decoded) {
      TAMSU_TRY(decode_plink2_haplotype_dosages(session.pgen_, variant.index, session.selected(),
                                                haplotypes));
    }
    if (variants) TAMSU_TRY(variants->push_record(variant.record));
    return values.push(haplotypes.values, haplotypes.missing);
  }
};

// ---- the block contract ----

Result<std::optional<BlockOutput>> Plink2BlockSession::next_block(std::uint64_t block_size) {
  // A source whose end is checked already needs no block to find that out.
  if (pvar_.finished()) state_.finish();
  // Both haplotype kinds share HaplotypeBlock, which chooses dense or sparse output from the
  // options.
  switch (state_.kind()) {
    case ReadKind::dense_hardcall: return read_block<DenseHardcallBlock>(*this, state_, block_size);
    case ReadKind::sparse_hardcall: return read_block<SparseHardcallBlock>(*this, state_, block_size);
    case ReadKind::dense_dosage: return read_block<DosageBlock>(*this, state_, block_size);
    case ReadKind::dense_haplotype:
    case ReadKind::sparse_haplotype: return read_block<HaplotypeBlock>(*this, state_, block_size);
    case ReadKind::dense_haplotype_dosage:
      return read_block<HaplotypeDosageBlock>(*this, state_, block_size);
    // The sparse dosage kinds fall through to the kind error; open already refuses sparse dosage
    // requests.
    case ReadKind::sparse_dosage:
    case ReadKind::sparse_haplotype_dosage: break;
  }
  return session_kind_error("plink2", state_.kind());
}

Result<BlockOutput> Plink2BlockSession::empty_output() const {
  // Empty outputs keep the layout that real blocks use: variant-major for haplotypes and dosages,
  // sample-major otherwise.
  const bool variant_major = state_.options().haplotype() || state_.options().dosage();
  return state_.empty_output(variant_major ? DenseLayout::variant_major : DenseLayout::sample_major);
}

}  // namespace tamsu::plink2
