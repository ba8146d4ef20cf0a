/*
 * Genotype stage for one text VCF record. GT reads decode hard calls only as far as the request
 * needs, then let the filter decide on either counts or statistics. DS reads always decode dosages
 * first, then evaluate the dosage filter. Every genotype decision passes through apply_window.
 * There RetainedVariantState turns pass or fail into keep, skip or stop and updates the
 * diagnostics counters.
 */
#include "io/formats/vcf/text/candidate.hpp"

#include <string>

#include "io/read/dosage_filter.hpp"
#include "io/hardcall/counts.hpp"

namespace tamsu::vcf {

namespace {

// A candidate that still needs a genotype decision must have a filter; a null filter is an
// internal error, not a pass.
TamsuError missing_filter_error() {
  return TamsuError::internal("genotype decision requires a variant filter");
}

// Statistics survive only a keep; skip and stop drop them. The final return handles a value
// outside the three enumerators, and it ends the read rather than keeping the record.
TextCandidateDecision apply_window(bool passed, RetainedVariantState& window,
                                   ReadDiagnostics& counters,
                                   std::optional<filter::VariantStats> stats) {
  switch (window.genotype_decision(passed, counters)) {
    case GenotypeRetention::keep: return TextCandidateDecision{TextCandidateAction::keep, std::move(stats)};
    case GenotypeRetention::skip: return TextCandidateDecision{TextCandidateAction::skip, std::nullopt};
    case GenotypeRetention::stop: return TextCandidateDecision{TextCandidateAction::stop, std::nullopt};
  }
  return TextCandidateDecision{TextCandidateAction::stop, std::nullopt};
}

}  // namespace

Result<TextCandidateDecision> process_text_gt_candidate(
    std::string_view path, const TextVcfRecord& record, std::span<const std::uint64_t> selected,
    const TextCandidate& candidate, const filter::VariantFilter* filter,
    RetainedVariantState& window, ReadDiagnostics& counters, TextGtCandidateFlags flags,
    std::string_view label, GtDecodeBuffers& buffers, float* out) {
  // With no output row the values go to buffers; otherwise they are written into out, one per
  // selected sample.
  const auto decode = [&](GtDecodeMode mode) {
    if (out == nullptr) return decode_gt_record(path, record, selected, mode, buffers);
    return decode_gt_record_into(path, record, selected, mode, out, buffers);
  };
  // Metadata already decided, so the result is keep and apply_window is not called. Hard-call
  // reads still decode their values here, while haplotype reads skip decoding.
  if (!candidate.needs_genotype_decision) {
    if (flags.always_decode) TAMSU_TRY(decode(GtDecodeMode::values));
    return TextCandidateDecision{TextCandidateAction::keep, std::nullopt};
  }
  if (filter == nullptr) return missing_filter_error();
  // Counts suffice when no metadata row is built, so no statistics are computed or returned.
  if (flags.matrix_only) {
    TAMSU_TRY(decode(GtDecodeMode::counts));
    // Counts mode must leave counts in the buffers; if they are absent, the decoder and this
    // caller disagree.
    if (!buffers.counts) {
      return TamsuError::internal("matrix-only vcf " + std::string(label) +
                                  " filter missing counts");
    }
    TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome,
                           evaluate_hardcall_counts_filter(*buffers.counts, *filter,
                                                           filter->genotype_filter_plan(),
                                                           &candidate.view, false));
    return apply_window(outcome.passed, window, counters, std::nullopt);
  }
  // Full statistics are decoded because they are handed on with a keep for the metadata row.
  TAMSU_TRY(decode(GtDecodeMode::stats));
  if (!buffers.stats) {
    return TamsuError::internal("vcf " + std::string(label) + " filter missing stats");
  }
  const bool passed = filter->evaluate(candidate.view, &*buffers.stats);
  return apply_window(passed, window, counters, buffers.stats);
}

Result<TextCandidateDecision> process_text_ds_candidate(
    std::string_view path, const TextVcfRecord& record, std::span<const std::uint64_t> selected,
    const TextCandidate& candidate, const filter::VariantFilter* filter,
    RetainedVariantState& window, ReadDiagnostics& counters, bool matrix_only,
    DsDecodeBuffers& buffers, float* out) {
  // values points either into buffers.values or into out, and spans selected.size() floats, so out
  // must have room for that many.
  std::span<const float> values;
  if (out == nullptr) {
    TAMSU_TRY(decode_ds_record(path, record, selected, buffers));
    values = buffers.values;
  } else {
    TAMSU_TRY(decode_ds_record_into(path, record, selected, out, buffers));
    values = std::span<const float>(out, selected.size());
  }
  // DS is decoded even when no decision is needed, because the decoded values are the read's
  // output.
  if (!candidate.needs_genotype_decision) {
    return TextCandidateDecision{TextCandidateAction::keep, std::nullopt};
  }
  if (filter == nullptr) return missing_filter_error();
  // Statistics are requested only when metadata is wanted; outcome.stats then moves into the
  // decision.
  TAMSU_ASSIGN_OR_RETURN(FilterOutcome outcome,
                         evaluate_dosage_filter(values, buffers.missing, *filter, candidate.view,
                                                !matrix_only));
  return apply_window(outcome.passed, window, counters, std::move(outcome.stats));
}

}  // namespace tamsu::vcf
