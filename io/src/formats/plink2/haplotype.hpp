// Haplotype reads of a PLINK 2 fileset: which files can serve them, and one variant's
// haplotype values (two per selected sample) from hard calls or phased dosages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "io/formats/plink2/pgen/haplotype_track.hpp"
#include "io/formats/plink2/pgen/header.hpp"
#include "io/formats/plink2/source.hpp"

namespace tamsu::plink2 {

// Hard-call haplotypes need the phase tracks of variable-width files; haplotype
// dosages need variable-width files or fixed-width phased dosages.
Status check_plink2_haplotype_support(const PgenHeader& header, bool dosage);

// Hard-call haplotypes of variant `index`, whose main track the walker has just read
// (ending at `position`), into the haplotype state.
Status decode_plink2_hardcall_haplotypes(PgenRecordWalker& pgen, std::uint64_t index,
                                         std::size_t position,
                                         std::span<const std::uint64_t> selected,
                                         PgenHaplotypeDecodeState& haplotypes);

// The same for a read of every sample, straight into `values` (2 per sample), with the
// missing haplotype positions in `missing`.
Status decode_plink2_all_haplotypes(PgenRecordWalker& pgen, std::uint64_t index,
                                    std::size_t position, std::span<float> values,
                                    std::vector<std::uint64_t>& missing);

// Haplotype dosages of variant `index` into the haplotype state. Records without a
// dosage track give their hard-call haplotypes.
Status decode_plink2_haplotype_dosages(PgenRecordWalker& pgen, std::uint64_t index,
                                       std::span<const std::uint64_t> selected,
                                       PgenHaplotypeDecodeState& haplotypes);

// Each selected sample's dosage (the sum of its two haplotypes) and the missing
// samples: what a variant filter judges a haplotype-dosage variant by.
void sum_haplotype_pairs(const PgenHaplotypeDecodeState& haplotypes, std::vector<float>& dosages,
                         std::vector<std::uint64_t>& missing);

}  // namespace tamsu::plink2
