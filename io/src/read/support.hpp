// Which read kinds a format serves: one cell per kind, each empty (served) or holding the
// text of the refusal. Every format entry carries its cells; the support check of the
// dispatch reads them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/error.hpp"
#include "io/read/blocks.hpp"

namespace tamsu {

class ReadSupport {
 public:
  // Serves every kind until refused.
  constexpr ReadSupport() = default;
  constexpr ReadSupport refuse(ReadKind kind, std::string_view refusal) const {
    ReadSupport support = *this;
    support.refusals_[static_cast<std::size_t>(kind)] = refusal;
    return support;
  }

  // Empty when served.
  constexpr std::string_view refusal(ReadKind kind) const {
    return refusals_[static_cast<std::size_t>(kind)];
  }
  constexpr bool serves(ReadKind kind) const { return refusal(kind).empty(); }

 private:
  std::array<std::string_view, kReadKindCount> refusals_{};
};

// Success, or the unsupported-representation error carrying the cell's text.
Status check_read_support(const ReadSupport& support, ReadKind kind);

// The refusal every format that serves no sparse dosages gives (BGEN has its own).
inline constexpr std::string_view kSparseDosageRefusal =
    "sparse dosage-backed genotype reads are intentionally unsupported";

}  // namespace tamsu
