// Turns filter decisions into keep / skip / stop, applying the read's variant window to
// the variants that pass the filter, and counts the variant diagnostics.
#pragma once

#include <cstdint>
#include <optional>

#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/filter/expression.hpp"

namespace tamsu {

enum class MetadataRetention : std::uint8_t { decode_and_keep, decode_and_decide, skip, stop };
enum class GenotypeRetention : std::uint8_t { keep, skip, stop };

// The one window rule of every read: a whole read's window, or the window of one block
// (skip the pending skip, keep up to the block size). Readers ask window_full() before
// visiting each record, so a read stops right after its last kept variant.
class RetainedVariantState {
 public:
  explicit RetainedVariantState(std::optional<VariantWindow> window) : window_(window) {}

  // True once as many variants have passed as the window can use.
  bool window_full() const;

  MetadataRetention metadata_decision(filter::PartialDecision decision,
                                      ReadDiagnostics& diagnostics);
  GenotypeRetention genotype_decision(bool passed, ReadDiagnostics& diagnostics);

  std::uint64_t passed() const { return passed_; }

 private:
  enum class WindowPlace : std::uint8_t { inside, skip, stop };
  WindowPlace place_next_passing_variant();

  std::optional<VariantWindow> window_;
  std::uint64_t passed_ = 0;
};

}  // namespace tamsu
