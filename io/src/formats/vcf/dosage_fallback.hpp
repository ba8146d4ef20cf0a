// The hard-call fallback of VCF-family dosage reads: a sample without a DS value takes
// the alt allele count of its called GT. Files written with DS only where the dosage
// differs from the hard call (the DS piece dropped elsewhere) read back whole this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tamsu::vcf {

// For each position of `missing` (ascending) whose call is present (not listed in the
// ascending `calls_missing`), writes the call into `dosages`. The positions that stay
// missing are moved to the front of `missing`; returns their count.
std::size_t fill_missing_dosages_from_calls(std::span<float> dosages,
                                            std::span<std::uint64_t> missing,
                                            std::span<const float> calls,
                                            std::span<const std::uint64_t> calls_missing);

}  // namespace tamsu::vcf
