/*
 * Turns filter decisions into keep, skip or stop and counts diagnostics; passed_ numbers the
 * passing variants, and each number is placed against the window [start, end).
 */
#include "io/read/window.hpp"

#include <limits>

namespace tamsu {

std::uint64_t window_end(const VariantWindow& window) {
  std::uint64_t end = 0;
  // Saturating keeps a huge length from wrapping to an end before the start.
  if (__builtin_add_overflow(window.start, window.length, &end)) {
    end = std::numeric_limits<std::uint64_t>::max();
  }
  return end;
}

bool RetainedVariantState::window_full() const {
  return window_ && passed_ >= window_end(*window_);
}

VariantAction RetainedVariantState::place_next_passing_variant() {
  const std::uint64_t k = passed_++;
  if (!window_) return VariantAction::keep;
  // Example: start 2, length 3 gives end 5, so passing variants 0 and 1 are skipped, 2 to 4 kept,
  // and variant 5 stops the read.
  const std::uint64_t end = window_end(*window_);
  if (k >= window_->start && k < end) return VariantAction::keep;
  // Past the window nothing later can be inside it, so the read stops.
  return k + 1 >= end ? VariantAction::stop : VariantAction::skip;
}

MetadataRetention RetainedVariantState::metadata_decision(filter::PartialDecision decision,
                                                          ReadDiagnostics& diagnostics) {
  // Every metadata decision counts as a candidate, but only drops are counted here.
  ++diagnostics.candidate_variants;
  switch (decision) {
    case filter::PartialDecision::drop:
      ++diagnostics.dropped_metadata_variants;
      return MetadataRetention::skip;
    // Not placed yet: passed_ moves only when genotype_decision sees the variant pass.
    case filter::PartialDecision::needs_genotype: return MetadataRetention::decode_and_decide;
    case filter::PartialDecision::keep: break;
  }
  switch (place_next_passing_variant()) {
    case VariantAction::keep: return MetadataRetention::decode_and_keep;
    case VariantAction::skip: return MetadataRetention::skip;
    case VariantAction::stop: return MetadataRetention::stop;
  }
  return MetadataRetention::stop;
}

VariantAction RetainedVariantState::genotype_decision(bool passed, ReadDiagnostics& diagnostics) {
  if (!passed) {
    ++diagnostics.dropped_genotype_variants;
    return VariantAction::skip;
  }
  return place_next_passing_variant();
}

}  // namespace tamsu
