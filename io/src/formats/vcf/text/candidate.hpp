// The genotype stage of a text candidate: decode what the request needs, let the
// filter decide on genotype statistics when metadata could not, then apply the window.
// Every record loop and block session of a text read goes through these two steps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/read/window.hpp"
#include "io/formats/vcf/text/ds.hpp"
#include "io/formats/vcf/text/gt.hpp"
#include "io/formats/vcf/text/record.hpp"

namespace tamsu::vcf {

enum class TextCandidateAction : std::uint8_t { keep = 0, skip = 1, stop = 2 };

struct TextCandidateDecision {
  TextCandidateAction action = TextCandidateAction::skip;
  // The statistics of a genotype decision, for the metadata row.
  std::optional<filter::VariantStats> stats;
};

struct TextGtCandidateFlags {
  // Neither sample nor variant metadata is wanted: counts decide without statistics.
  bool matrix_only = false;
  // Hard-call reads need the values of every kept variant; haplotype reads decode
  // their phased alleles separately and decode hard calls only to decide.
  bool always_decode = false;
};

// `label` is "GT" for hard-call reads and "haplotype" for haplotype reads; it names the
// internal errors. After a keep with always_decode the values are in `out` (one per
// selected sample, e.g. the next row of a matrix) or, without it, in `buffers.values`.
Result<TextCandidateDecision> process_text_gt_candidate(
    std::string_view path, const TextVcfRecord& record, std::span<const std::uint64_t> selected,
    const TextCandidate& candidate, const filter::VariantFilter* filter,
    RetainedVariantState& window, ReadDiagnostics& counters, TextGtCandidateFlags flags,
    std::string_view label, GtDecodeBuffers& buffers, float* out = nullptr);

// DS is always decoded first, into `out` or, without it, `buffers.values`.
Result<TextCandidateDecision> process_text_ds_candidate(
    std::string_view path, const TextVcfRecord& record, std::span<const std::uint64_t> selected,
    const TextCandidate& candidate, const filter::VariantFilter* filter,
    RetainedVariantState& window, ReadDiagnostics& counters, bool matrix_only,
    DsDecodeBuffers& buffers, float* out = nullptr);

}  // namespace tamsu::vcf
