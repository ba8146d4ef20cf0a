#include "io/formats/vcf/text/session.hpp"

#include <span>
#include <utility>

#include "io/read/accumulate.hpp"
#include "io/read/window.hpp"
#include "io/formats/vcf/policy.hpp"
#include "io/formats/vcf/text/candidate.hpp"
#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/formats/vcf/text/output.hpp"
#include "io/formats/vcf/text/record.hpp"
#include "io/formats/vcf/text/source.hpp"
#include "io/formats/vcf/text/sparse.hpp"

namespace tamsu::vcf {

namespace {

const filter::VariantStats* stats_of(const TextCandidateDecision& decision) {
  return decision.stats ? &*decision.stats : nullptr;
}

}  // namespace

// Everything kept between blocks.
struct SequentialTextVcfSession {
  std::string path;
  BlockReadOptions options;
  TextVcfBlockMode mode = TextVcfBlockMode::dense_hardcall;
  // Absent when a constant-false filter left nothing to read.
  std::optional<VcfLineReader> reader;
  TextVcfInputKind input_kind = TextVcfInputKind::plain;
  TextVcfRecord record;
  // Indexed sessions: records of the chunks that lie outside the region are dropped.
  std::optional<filter::Region> region;
  DenseSampleSelection selection;
  TextSampleAxis axis;
  // Candidates and drops since open; the selection's sample counts.
  ReadDiagnostics counters;
  // Passing variants the first block skips (a whole read's window start).
  std::uint64_t pending_skip = 0;
  bool finished = false;
  GtDecodeBuffers gt;
  DsDecodeBuffers ds;
  HaplotypeDenseDecodeBuffers haplotypes;
  SparseHaplotypeDecode sparse_haplotypes;

  const filter::VariantFilter* filter() const { return options.filter ? &*options.filter : nullptr; }
  const filter::Region* index_region() const { return region ? &*region : nullptr; }
  std::span<const std::uint64_t> selected() const { return selection.indices; }
  // Neither metadata kind is wanted: genotype filters decide on counts alone.
  bool matrix_only() const { return !options.return_samples && !options.return_variants; }

  Result<bool> read_next_record();
  template <class OnCandidate>
  Status scan_block(RetainedVariantState& window, OnCandidate&& on_candidate);
  Result<std::optional<BlockOutput>> read_dense_block(std::uint64_t block_size);
  Result<std::optional<BlockOutput>> read_sparse_block(std::uint64_t block_size);
};

Result<bool> SequentialTextVcfSession::read_next_record() {
  if (!reader) {
    finished = true;
    return false;
  }
  TAMSU_ASSIGN_OR_RETURN(const bool more, read_text_vcf_record(path, *reader, record));
  if (!more) finished = true;
  return more;
}

// Reads records until the block's window is full or the input ends, and hands every
// candidate to `on_candidate`, which answers whether to go on.
template <class OnCandidate>
Status SequentialTextVcfSession::scan_block(RetainedVariantState& window,
                                            OnCandidate&& on_candidate) {
  // The window is asked before each read, so a block never reads past its last kept
  // variant and the next block starts right after it.
  while (!window.window_full()) {
    TAMSU_ASSIGN_OR_RETURN(const bool more, read_next_record());
    if (!more) break;
    TAMSU_ASSIGN_OR_RETURN(const TextCandidate candidate,
                           prepare_text_candidate(path, record, index_region(), filter(), window,
                                                  counters));
    if (candidate.action == VcfCandidateAction::skip) continue;
    if (candidate.action == VcfCandidateAction::stop) break;
    TAMSU_ASSIGN_OR_RETURN(const bool go_on, on_candidate(candidate));
    if (!go_on) break;
  }
  return ok_status();
}

Result<std::optional<BlockOutput>> SequentialTextVcfSession::read_dense_block(
    std::uint64_t block_size) {
  VariantMajorOutput values(axis.rows.size(), options.missing);
  TAMSU_TRY(values.reserve_variants(dense_block_reservation(block_size, axis.rows.size())));
  VariantMetadataSink variants = VariantMetadataSink::new_sink(
      !options.return_variants, bounded_variant_reservation(block_size, std::nullopt));
  RetainedVariantState window(VariantWindow{std::exchange(pending_skip, 0), block_size});
  const auto go_on = [](TextCandidateAction action) { return action != TextCandidateAction::stop; };

  switch (mode) {
    case TextVcfBlockMode::dense_hardcall:
      // Hard calls are decoded straight into the next row; a variant the genotype
      // filter drops leaves the row to the next one.
      TAMSU_TRY(scan_block(window, [&](const TextCandidate& candidate) -> Result<bool> {
        const std::span<float> row = values.next_row();
        TAMSU_ASSIGN_OR_RETURN(
            const TextCandidateDecision decision,
            process_text_gt_candidate(path, record, selected(), candidate, filter(), window,
                                      counters, {matrix_only(), true}, "GT", gt, row.data()));
        if (decision.action != TextCandidateAction::keep) return go_on(decision.action);
        TAMSU_TRY(variants.push_view_with_stats(candidate.view, stats_of(decision)));
        TAMSU_TRY(values.commit_row(gt.missing));
        return true;
      }));
      break;
    case TextVcfBlockMode::dense_dosage:
      TAMSU_TRY(scan_block(window, [&](const TextCandidate& candidate) -> Result<bool> {
        const std::span<float> row = values.next_row();
        TAMSU_ASSIGN_OR_RETURN(
            const TextCandidateDecision decision,
            process_text_ds_candidate(path, record, selected(), candidate, filter(), window,
                                      counters, matrix_only(), ds, row.data()));
        if (decision.action != TextCandidateAction::keep) return go_on(decision.action);
        TAMSU_TRY(variants.push_view_with_stats(candidate.view, stats_of(decision)));
        TAMSU_TRY(values.commit_row(ds.missing));
        return true;
      }));
      break;
    case TextVcfBlockMode::dense_haplotype:
      // Genotype filters judge the hard calls; the phased alleles are decoded only for
      // kept variants.
      TAMSU_TRY(scan_block(window, [&](const TextCandidate& candidate) -> Result<bool> {
        TAMSU_ASSIGN_OR_RETURN(
            const TextCandidateDecision decision,
            process_text_gt_candidate(path, record, selected(), candidate, filter(), window,
                                      counters, {matrix_only(), false}, "haplotype", gt));
        if (decision.action != TextCandidateAction::keep) return go_on(decision.action);
        const std::span<float> row = values.next_row();
        TAMSU_TRY(decode_phased_gt_dense_record_into(path, record, selected(), GtDecodeMode::values,
                                                     row.data(), haplotypes));
        TAMSU_TRY(variants.push_view_with_stats(candidate.view, stats_of(decision)));
        TAMSU_TRY(values.commit_row(haplotypes.missing));
        return true;
      }));
      break;
    case TextVcfBlockMode::sparse_hardcall:
    case TextVcfBlockMode::sparse_haplotype:
      return TamsuError::internal("sparse text VCF mode reached the dense block reader");
  }
  if (values.width() == 0) return std::optional<BlockOutput>();
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         finish_dense_text_output(values, axis, options.return_samples, variants,
                                                  counters));
  return std::optional<BlockOutput>(std::move(matrix));
}

Result<std::optional<BlockOutput>> SequentialTextVcfSession::read_sparse_block(
    std::uint64_t block_size) {
  TAMSU_ASSIGN_OR_RETURN(TextSparseOutput columns,
                         TextSparseOutput::open(axis.rows.size(), block_size));
  VariantMetadataSink variants = VariantMetadataSink::new_sink(
      !options.return_variants, bounded_variant_reservation(block_size, std::nullopt));
  RetainedVariantState window(VariantWindow{std::exchange(pending_skip, 0), block_size});
  const auto go_on = [](TextCandidateAction action) { return action != TextCandidateAction::stop; };

  switch (mode) {
    case TextVcfBlockMode::sparse_hardcall:
      // The values come first: the metadata row's orientation follows the flip.
      TAMSU_TRY(scan_block(window, [&](const TextCandidate& candidate) -> Result<bool> {
        TAMSU_ASSIGN_OR_RETURN(
            const TextCandidateDecision decision,
            process_text_gt_candidate(path, record, selected(), candidate, filter(), window,
                                      counters, {false, true}, "GT", gt));
        if (decision.action != TextCandidateAction::keep) return go_on(decision.action);
        TAMSU_TRY(reject_sparse_missing(!gt.missing.empty()));
        TAMSU_ASSIGN_OR_RETURN(const bool flipped, columns.append_minor_hardcall_column(gt.values));
        TAMSU_TRY(variants.push_view_with_optional_stats_and_orientation(
            candidate.view, stats_of(decision), flipped));
        return true;
      }));
      break;
    case TextVcfBlockMode::sparse_haplotype:
      TAMSU_TRY(scan_block(window, [&](const TextCandidate& candidate) -> Result<bool> {
        TAMSU_ASSIGN_OR_RETURN(
            const TextCandidateDecision decision,
            process_text_gt_candidate(path, record, selected(), candidate, filter(), window,
                                      counters, {false, false}, "haplotype", gt));
        if (decision.action != TextCandidateAction::keep) return go_on(decision.action);
        TAMSU_TRY(decode_phased_gt_sparse_record(path, record, selected(), GtDecodeMode::values,
                                                 sparse_haplotypes));
        TAMSU_TRY(reject_sparse_missing(sparse_haplotypes.has_missing));
        TAMSU_ASSIGN_OR_RETURN(
            const bool flipped,
            columns.append_haplotype_minor_sparse_column(sparse_haplotypes.alt_haplotypes));
        TAMSU_TRY(variants.push_view_with_optional_stats_and_orientation(
            candidate.view, stats_of(decision), flipped));
        return true;
      }));
      break;
    case TextVcfBlockMode::dense_hardcall:
    case TextVcfBlockMode::dense_dosage:
    case TextVcfBlockMode::dense_haplotype:
      return TamsuError::internal("dense text VCF mode reached the sparse block reader");
  }
  if (columns.width() == 0) return std::optional<BlockOutput>();
  ReadDiagnostics diagnostics = counters;
  diagnostics.retained_variants = columns.width();
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples,
                         axis.metadata(options.return_samples));
  TAMSU_ASSIGN_OR_RETURN(SparseGenotypeMatrix matrix,
                         std::move(columns).finish(std::move(samples), std::move(variants).take(),
                                                   diagnostics));
  return std::optional<BlockOutput>(std::move(matrix));
}

// ---- the session ----

Result<TextVcfBlockMode> text_vcf_block_mode(const BlockReadOptions& options) {
  if (options.dosage) {
    if (options.haplotype || options.sparse) {
      return TamsuError::unsupported_representation(
          "text VCF dosage blocks support dense genotype matrices only");
    }
    return TextVcfBlockMode::dense_dosage;
  }
  if (options.haplotype) {
    return options.sparse ? TextVcfBlockMode::sparse_haplotype : TextVcfBlockMode::dense_haplotype;
  }
  return options.sparse ? TextVcfBlockMode::sparse_hardcall : TextVcfBlockMode::dense_hardcall;
}

TextVcfBlockSession::TextVcfBlockSession(std::unique_ptr<SequentialTextVcfSession> state)
    : state_(std::move(state)) {}
TextVcfBlockSession::TextVcfBlockSession(TextVcfBlockSession&&) noexcept = default;
TextVcfBlockSession& TextVcfBlockSession::operator=(TextVcfBlockSession&&) noexcept = default;
TextVcfBlockSession::~TextVcfBlockSession() = default;

Result<TextVcfBlockSession> TextVcfBlockSession::open(std::string_view path,
                                                      BlockReadOptions options) {
  TAMSU_ASSIGN_OR_RETURN(TextVcfBlockSession session,
                         open_with_threads(path, std::move(options), std::nullopt));
  // A stream lives across calls and the engine starts no threads of its own there.
  if (session.state_->input_kind == TextVcfInputKind::threaded_bgzf) {
    return TamsuError::internal("persistent text VCF blocks do not configure threaded input");
  }
  return session;
}

Result<TextVcfBlockSession> TextVcfBlockSession::open_with_threads(
    std::string_view path, BlockReadOptions options, std::optional<std::size_t> threads) {
  TAMSU_ASSIGN_OR_RETURN(const TextVcfBlockMode mode, text_vcf_block_mode(options));
  const filter::VariantFilter* filter = options.filter ? &*options.filter : nullptr;
  TAMSU_ASSIGN_OR_RETURN(PolicyTextVcfInput input,
                         open_text_vcf_by_index_policy(path, options.samples, filter, threads));
  auto state = std::make_unique<SequentialTextVcfSession>();
  state->path = std::string(path);
  state->mode = mode;
  state->reader = std::move(input.reader);
  state->input_kind = input.kind;
  state->region = std::move(input.region);
  state->selection = std::move(input.selection);
  state->axis = TextSampleAxis::of(state->selection, options.haplotype);
  state->counters = state->selection.diagnostics;
  state->pending_skip = options.window ? options.window->start : 0;
  // A constant-false filter leaves no record to read.
  state->finished = !state->reader.has_value();
  options.samples.reset();  // resolved into the selection
  state->options = std::move(options);
  return TextVcfBlockSession(std::move(state));
}

Result<std::optional<BlockOutput>> TextVcfBlockSession::next_block(std::uint64_t block_size) {
  SequentialTextVcfSession& state = *state_;
  if (block_size == 0 || state.finished) return std::optional<BlockOutput>();
  const bool sparse = state.mode == TextVcfBlockMode::sparse_hardcall ||
                      state.mode == TextVcfBlockMode::sparse_haplotype;
  Result<std::optional<BlockOutput>> block =
      sparse ? state.read_sparse_block(block_size) : state.read_dense_block(block_size);
  // After an error the reader's position is unknown: the stream ends there. A finished
  // session never reads again, so its file and buffers go at once rather than with
  // the session.
  if (!block.ok()) state.finished = true;
  if (state.finished) state.reader.reset();
  return block;
}

Result<BlockOutput> TextVcfBlockSession::empty_output() const {
  return empty_text_output(state_->axis, state_->options, state_->counters);
}

TextVcfBlockMode TextVcfBlockSession::mode() const { return state_->mode; }
bool TextVcfBlockSession::finished() const { return state_->finished; }

}  // namespace tamsu::vcf
