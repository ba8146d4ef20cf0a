// The one window rule of every read: turns filter decisions into keep / skip / stop,
// applying the variant window to the variants that pass the filter, and counts the
// variant diagnostics.
#pragma once

#include <cstdint>
#include <optional>

#include "core/dense.hpp"
#include "core/filter/expression.hpp"
#include "io/read/blocks.hpp"

namespace tamsu {

// What becomes of a record once it is decided: kept, skipped (dropped or before the
// window), or the read stops (past the window).
enum class VariantAction : std::uint8_t { keep, skip, stop };

// The metadata stage also says whether the genotypes must still decide.
enum class MetadataRetention : std::uint8_t { decode_and_keep, decode_and_decide, skip, stop };

// A whole read's window, or the window of one block (skip the pending skip, keep up to
// the block size). Readers ask window_full() before visiting each record, so a read
// stops right after its last kept variant.
class RetainedVariantState {
 public:
  explicit RetainedVariantState(std::optional<VariantWindow> window) : window_(window) {}

  // True once as many variants have passed as the window can use.
  bool window_full() const;

  MetadataRetention metadata_decision(filter::PartialDecision decision,
                                      ReadDiagnostics& diagnostics);
  VariantAction genotype_decision(bool passed, ReadDiagnostics& diagnostics);

  std::uint64_t passed() const { return passed_; }

 private:
  VariantAction place_next_passing_variant();

  std::optional<VariantWindow> window_;
  std::uint64_t passed_ = 0;
};

// The end of a window (start + length), saturating at the largest value.
std::uint64_t window_end(const VariantWindow& window);

}  // namespace tamsu
