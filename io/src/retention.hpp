// Turns filter decisions into keep / skip / stop, applying the read's variant window to
// the variants that pass the filter, and counts the variant diagnostics.
#pragma once

#include <cstdint>
#include <optional>

#include "dense.hpp"
#include "filter/expression.hpp"

namespace tamsu {

struct VariantWindow {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class MetadataRetention : std::uint8_t { decode_and_keep, decode_and_decide, skip, stop };
enum class GenotypeRetention : std::uint8_t { keep, skip, stop };

class RetainedVariantState {
 public:
  explicit RetainedVariantState(std::optional<VariantWindow> window) : window_(window) {}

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
