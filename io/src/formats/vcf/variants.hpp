// Pieces shared by the text VCF and BCF readers: the candidate step that turns one
// variant view into candidate / skip / stop, the biallelic check, the metadata rows of a
// read, and the two rows per sample of haplotype reads.
//
// A view answers chrom(), pos(), id(), a0(), a1(), alt_alleles() and qual() for the
// filter, and ref_allele() / counted_allele() for the metadata rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "core/metadata.hpp"
#include "io/read/window.hpp"

namespace tamsu::vcf {

enum class VcfCandidateAction : std::uint8_t { candidate = 0, skip = 1, stop = 2 };

template <class View>
struct VcfCandidate {
  VcfCandidateAction action = VcfCandidateAction::skip;
  View view;
  // The filter could not decide on metadata: genotype statistics decide, and the window
  // is applied after that decision.
  bool needs_genotype_decision = false;
};

// "vcf dense reads require biallelic records; ..." for a multi-ALT or empty ALT text.
Status check_biallelic_alt(std::string_view path, std::string_view chrom, std::uint32_t pos,
                           std::string_view alt_alleles);

// Region (indexed reads: records outside it are dropped uncounted), candidate count,
// metadata decision and window, then the biallelic check of what goes on.
template <class View>
Result<VcfCandidate<View>> classify_vcf_candidate(std::string_view path, View view,
                                                  const filter::Region* region,
                                                  const filter::VariantFilter* filter,
                                                  RetainedVariantState& window,
                                                  ReadDiagnostics& counters) {
  VcfCandidate<View> candidate{VcfCandidateAction::skip, view, false};
  if (region != nullptr && (view.chrom() != region->chrom || view.pos() < region->start ||
                            view.pos() > region->end)) {
    return candidate;
  }
  filter::PartialDecision decision = filter::PartialDecision::keep;
  if (filter != nullptr) {
    const filter::Tristate decided = filter->metadata_decision(view);
    decision = !decided ? filter::PartialDecision::needs_genotype
                        : (*decided ? filter::PartialDecision::keep : filter::PartialDecision::drop);
  }
  switch (window.metadata_decision(decision, counters)) {
    case MetadataRetention::skip: return candidate;
    case MetadataRetention::stop:
      candidate.action = VcfCandidateAction::stop;
      return candidate;
    case MetadataRetention::decode_and_decide: candidate.needs_genotype_decision = true; break;
    case MetadataRetention::decode_and_keep: break;
  }
  const std::optional<std::string_view> alts = view.alt_alleles();
  TAMSU_TRY(check_biallelic_alt(path, view.chrom(), view.pos(), alts.value_or(std::string_view())));
  candidate.action = VcfCandidateAction::candidate;
  return candidate;
}

// Rows of variant metadata for one read or one block; inactive when no metadata is
// wanted.
class VariantMetadataSink {
 public:
  // The first reservation is bounded: a huge window or block size must not reserve
  // rows the file may not hold. The buffers grow past it as needed.
  static constexpr std::size_t kMaxInitialRows = 1 << 16;

  static VariantMetadataSink new_sink(bool inactive, std::size_t capacity) {
    VariantMetadataSink sink;
    if (!inactive) {
      sink.buffers_ = VariantMetadataBuffers::with_capacity(std::min(capacity, kMaxInitialRows));
    }
    return sink;
  }

  bool active() const { return buffers_.has_value(); }

  template <class View>
  Status push_view_with_stats(const View& view, const filter::VariantStats* stats) {
    if (!buffers_) return ok_status();
    TAMSU_TRY(buffers_->push_view(view));
    return attach(stats);
  }

  // Flipped rows carry the first ALT as a0 and REF as a1: the values count REF copies.
  template <class View>
  Status push_view_with_optional_stats_and_orientation(const View& view,
                                                       const filter::VariantStats* stats,
                                                       bool flipped) {
    if (!buffers_) return ok_status();
    TAMSU_TRY(flipped ? buffers_->push_flipped_view(view) : buffers_->push_view(view));
    return attach(stats);
  }

  std::optional<VariantMetadataBuffers> take() && { return std::move(buffers_); }

 private:
  Status attach(const filter::VariantStats* stats) {
    if (stats == nullptr) return ok_status();
    return buffers_->attach_stats(buffers_->row_count() - 1, *stats);
  }

  std::optional<VariantMetadataBuffers> buffers_;
};

// Two rows per kept sample (haplotype 0, then 1): `source_sample_index` is the sample's
// own value when set, else its source column; `haplotype_index` is 0 or 1.
std::vector<SampleRecord> haplotype_sample_records(std::span<const SampleRecord> kept,
                                                   std::span<const std::uint64_t> source_indices);

}  // namespace tamsu::vcf
