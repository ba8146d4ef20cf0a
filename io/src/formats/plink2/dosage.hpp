// Dosage reads of a PLINK 2 fileset: which files can serve them, and one variant's
// dosages decoded straight into the row that will hold them.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "io/formats/plink2/pgen/header.hpp"
#include "io/formats/plink2/source.hpp"

namespace tamsu::plink2 {

// Fixed-width hard-call files and variable-width files in which no record carries a
// dosage track hold no dosages: a dosage read of them is refused as a whole. Elsewhere
// a record without a track stands for dosages equal to its hard calls.
Status check_plink2_dosage_support(const PgenHeader& header);

// The dosages of variant `index` over the selection into `values` (one per selected
// sample); the missing positions go to the walker state's `missing`.
Status decode_plink2_dosages(PgenRecordWalker& pgen, std::uint64_t index,
                             std::span<const std::uint64_t> selected, std::span<float> values);

}  // namespace tamsu::plink2
