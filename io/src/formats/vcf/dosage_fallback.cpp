/*
 * Fills dosages left missing with the sample's hard call, walking both ascending missing lists
 * together once and compacting the positions still missing.
 */
#include "io/formats/vcf/dosage_fallback.hpp"

namespace tamsu::vcf {

std::size_t fill_missing_dosages_from_calls(std::span<float> dosages,
                                            std::span<std::uint64_t> missing,
                                            std::span<const float> calls,
                                            std::span<const std::uint64_t> calls_missing) {
  std::size_t kept = 0;
  std::size_t cursor = 0;
  for (const std::uint64_t position : missing) {
    while (cursor < calls_missing.size() && calls_missing[cursor] < position) ++cursor;
    if (cursor < calls_missing.size() && calls_missing[cursor] == position) {
      // kept never passes the loop's position, so this overwrites only entries already read.
      missing[kept++] = position;
      continue;
    }
    dosages[position] = calls[position];
  }
  return kept;
}

}  // namespace tamsu::vcf
