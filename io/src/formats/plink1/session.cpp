/*
 * Reads PLINK 1 hard calls in blocks. open refuses non-hardcall requests, reads the .fam and
 * selects samples, sizes the .bed from its length and opens the .bim. next_variant walks .bed
 * indices in order and pairs each with the next .bim record when records are needed; after the
 * last index, finish_source_stream checks that the .bim has nothing left. read_block drives a
 * DenseBlock or SparseBlock through decide and keep, and decoder_ is shared between them, so a
 * variant already loaded for the genotype filter is not read again.
 */
#include "io/formats/plink1/session.hpp"

#include <algorithm>

#include "io/read/accumulate.hpp"

namespace tamsu::plink1 {

namespace {

// The .bim may go unread only when nothing asks for its records: a windowed dense read
// that returns no metadata, with no filter or one that looks at genotype statistics only.
bool bim_records_needed(const BlockReadOptions& options) {
  const bool filter_needs_no_metadata =
      !options.filter ||
      (options.filter->requires_genotype_stats() && options.filter->is_genotype_stats_only());
  // The .bim goes unread only when all of these hold. Example: a windowed dense read with no
  // filter and no returned samples or variants never reads a .bim record, so the bed/bim count
  // checks are skipped too.
  return !(options.window && !options.sparse() && !options.return_samples &&
           !options.return_variants && filter_needs_no_metadata);
}

}  // namespace

Result<Plink1BlockSession> Plink1BlockSession::open(const Plink1Members& members,
                                                    BlockReadOptions options) {
  // Unsupported representations are refused before any file is opened.
  if (options.haplotype()) {
    return TamsuError::unsupported_representation(
        "plink1 block reads support genotype matrices only");
  }
  if (options.dosage()) {
    return TamsuError::unsupported_representation("plink1 block reads support hardcall values only");
  }
  TAMSU_ASSIGN_OR_RETURN(File bed, open_bed_file(members.bed));
  TAMSU_ASSIGN_OR_RETURN(std::vector<SampleRecord> fam, parse_fam(members.fam));
  // The .bed row width depends on every sample in the .fam, so the count is taken before the
  // selection consumes fam.
  const std::uint64_t sample_count = fam.size();
  TAMSU_ASSIGN_OR_RETURN(DenseSampleSelection selection,
                         select_samples_source_order(std::move(fam), options.samples, members.bed));
  const std::uint64_t bytes_per_variant = bed_bytes_per_variant(sample_count);
  TAMSU_ASSIGN_OR_RETURN(const std::uint64_t variant_count,
                         infer_bed_variant_count(bed, sample_count, bytes_per_variant));
  // The .bim is opened even when its records will not be read.
  TAMSU_ASSIGN_OR_RETURN(BimRecordReader bim, BimRecordReader::open(members.bim));

  const bool all_samples = !options.samples.has_value();
  const bool needs_bim = bim_records_needed(options);
  Plink1BlockSession session(std::move(bed), std::move(bim), members,
                             SessionState(std::move(options), std::move(selection)));
  session.sample_count_ = sample_count;
  session.bytes_per_variant_ = bytes_per_variant;
  session.bed_variant_count_ = variant_count;
  session.decoder_ = Plink1DecoderState::new_state(sample_count, bytes_per_variant,
                                                   session.state_.selected().size());
  // A mask is built only for a sample subset; full reads filter through the selected list instead.
  if (!all_samples) {
    TAMSU_ASSIGN_OR_RETURN(SelectionMask mask,
                           make_selection_mask(session.state_.selected(), sample_count));
    session.selection_mask_ = std::move(mask);
  }
  session.bim_records_needed_ = needs_bim;
  return session;
}

// ---- the walk ----

Result<std::optional<Plink1BlockSession::SourceVariant>> Plink1BlockSession::next_variant() {
  using Next = std::optional<SourceVariant>;
  // Once exhausted, calls return nullopt without touching the .bim again.
  if (exhausted_) return Next();
  if (next_index_ < bed_variant_count_) {
    SourceVariant variant{next_index_, std::nullopt};
    if (bim_records_needed_) {
      TAMSU_ASSIGN_OR_RETURN(auto next, bim_.next_record());
      // With records needed, each .bed variant must have a .bim line; running out first is an
      // error against the .bim.
      if (!next) {
        return TamsuError::invalid_source(paths_.bim, "bim contains fewer variants than bed");
      }
      variant.record = std::move(next->second);
    }
    ++next_index_;
    return Next(std::move(variant));
  }
  // After the last .bed variant, the .bim must have no record left.
  TAMSU_TRY(finish_source_stream());
  return Next();
}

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

Status Plink1BlockSession::end_block() {
  // Covers a block that ends exactly at the last variant without asking next_variant for more.
  // Example: with 5 variants and block size 5, next_index_ is 5 here, so the .bim tail check runs
  // now and the next block sees the walk exhausted.
  if (next_index_ == bed_variant_count_ && !exhausted_) return finish_source_stream();
  return ok_status();
}

filter::PartialDecision Plink1BlockSession::metadata_decision(const SourceVariant& variant) const {
  const filter::VariantFilter* filter = state_.filter();
  // Without a filter every variant is kept.
  if (filter == nullptr) return filter::PartialDecision::keep;
  // Without its .bim record only the genotypes can decide.
  if (!variant.record) return filter::PartialDecision::needs_genotype;
  return filter->partial_decision(*variant.record);
}

Status Plink1BlockSession::load_packed(std::uint64_t index) {
  return read_plink1_variant_packed(bed_, index, bytes_per_variant_, sample_count_, decoder_);
}

// Requires a filter to be set. It loads the variant into decoder_ first, so a later keep with
// decoded true finds this variant's calls there.
Result<bool> Plink1BlockSession::passes_genotype_filter(const SourceVariant& variant) {
  TAMSU_TRY(load_packed(variant.index));
  const filter::VariantFilter& variant_filter = *state_.filter();
  const filter::GenotypeFilterPlan& plan = variant_filter.genotype_filter_plan();
  std::optional<filter::VariantRecordView> view;
  // Without a .bim record the filter gets a null view and sees genotypes only.
  if (variant.record) view.emplace(*variant.record);
  const filter::VariantRecordView* view_ptr = view ? &*view : nullptr;
  // A sample subset is evaluated through the selection mask, a full read through the selected
  // list.
  TAMSU_ASSIGN_OR_RETURN(
      const FilterOutcome outcome,
      selection_mask_ ? evaluate_masked_hardcall_filter(decoder_.packed, *selection_mask_, plan,
                                                        variant_filter, view_ptr, false)
                      : evaluate_packed_hardcall_filter(decoder_.packed, state_.selected(), true,
                                                        plan, variant_filter, view_ptr, false));
  return outcome.passed;
}

std::uint64_t Plink1BlockSession::reservation(std::uint64_t block_size) const {
  // next_index_ never exceeds the .bed count, so the subtraction does not underflow.
  return bounded_variant_reservation(block_size, bed_variant_count_ - next_index_);
}

std::optional<std::uint64_t> Plink1BlockSession::exact_block_width(std::uint64_t block_size) const {
  if (state_.filter() != nullptr) return std::nullopt;
  const std::uint64_t ahead = bed_variant_count_ - next_index_;
  // The skip is capped at what is ahead. Example: block size 100, 30 ahead and a skip of 10 give
  // 20; a skip of 40 gives 0.
  return std::min(block_size, ahead - std::min(ahead, state_.pending_skip()));
}

// ---- blocks ----

// Dense hard calls, sample-major.
struct Plink1BlockSession::DenseBlock : BlockParts<Plink1BlockSession, SampleMajorHardcallOutput> {
  static Result<DenseBlock> open(Plink1BlockSession& session, std::uint64_t block_size) {
    TAMSU_ASSIGN_OR_RETURN(SampleMajorHardcallOutput values,
                           SampleMajorHardcallOutput::open(session.state_.selected(),
                                                           session.sample_count_,
                                                           session.exact_block_width(block_size),
                                                           session.state_.missing(),
                                                           session.state_.dtype()));
    // The exact width, when known, lets the output be sized before reading; with a filter it is
    // nullopt.
    return DenseBlock{{session, std::move(values), open_block_rows(session, block_size)}};
  }

  Result<bool> decide(const SourceVariant& variant) {
    return session.passes_genotype_filter(variant);
  }
  Status keep(const SourceVariant& variant, bool decoded) {
    // A variant kept without a genotype decision has not been loaded yet.
    if (!decoded) TAMSU_TRY(session.load_packed(variant.index));
    // Rows come from the .bim record; bim_records_needed is true whenever variants are returned.
    if (variants) TAMSU_TRY(variants->push_record(*variant.record));
    return values.push(session.decoder_.packed);
  }
};

// Sparse hard calls, each column oriented on its minor allele (and its record with it).
struct Plink1BlockSession::SparseBlock : BlockParts<Plink1BlockSession, SparseColumnsOutput> {
  static Result<SparseBlock> open(Plink1BlockSession& session, std::uint64_t block_size) {
    return open_sparse_block<SparseBlock>(session, block_size);
  }

  Result<bool> decide(const SourceVariant& variant) {
    return session.passes_genotype_filter(variant);
  }
  // Sparse reads always have .bim records, because sparse() forces bim_records_needed; the record
  // is passed non-const so it can be oriented along with its column.
  Status keep(SourceVariant& variant, bool decoded) {
    if (!decoded) TAMSU_TRY(session.load_packed(variant.index));
    Plink1DecoderState& decoder = session.decoder_;
    // decoder.values and decoder.missing are reused as scratch for every column.
    TAMSU_TRY(values.push_minor_allele_calls(decoder.packed, session.state_.selected(),
                                             &*variant.record, decoder.values, decoder.missing));
    if (variants) TAMSU_TRY(variants->push_record(*variant.record));
    return ok_status();
  }
};

// ---- the block contract ----

Result<std::optional<BlockOutput>> Plink1BlockSession::next_block(std::uint64_t block_size) {
  // A walk that ended in next_variant or end_block is passed on to the shared state before the
  // next block is read.
  if (exhausted_) state_.finish();
  switch (state_.kind()) {
    case ReadKind::dense_hardcall: return read_block<DenseBlock>(*this, state_, block_size);
    case ReadKind::sparse_hardcall: return read_block<SparseBlock>(*this, state_, block_size);
    default: break;
  }
  // Kinds other than the two hard-call reads end in a session kind error.
  return session_kind_error("plink1", state_.kind());
}

Result<BlockOutput> Plink1BlockSession::empty_output() const {
  // Empty output uses the sample-major layout that dense blocks produce.
  return state_.empty_output(DenseLayout::sample_major);
}

Result<SourceMetadata> read_plink1_metadata(const Plink1Members& paths) {
  // For metadata the .bed is only checked to exist, not opened or validated; the .fam and .bim are
  // parsed in full.
  TAMSU_TRY(check_path_exists(paths.bed));
  TAMSU_ASSIGN_OR_RETURN(const std::vector<SampleRecord> fam, parse_fam(paths.fam));
  TAMSU_ASSIGN_OR_RETURN(VariantMetadataBuffers variants, parse_bim_metadata(paths.bim));
  TAMSU_ASSIGN_OR_RETURN(SampleMetadataBuffers samples, SampleMetadataBuffers::from_records(fam, false));
  return SourceMetadata{std::move(samples), std::move(variants), true, false, false};
}

}  // namespace tamsu::plink1
