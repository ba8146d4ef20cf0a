/*
 * Haplotype reads of a PLINK 2 fileset: the support check looks only at the header's width and
 * storage, and the decoders are thin wrappers that pass the walker's path, header and state to the
 * haplotype-track decoders. The hard-call decoders need the caller to have read the variant's main
 * track already and to pass its end position. The dosage decoder reads the main track itself.
 * sum_haplotype_pairs folds the haplotype values into one dosage per sample for filtering.
 */
#include "io/formats/plink2/haplotype.hpp"

namespace tamsu::plink2 {

// Variable-width files accept both kinds of read; fixed-width files accept only dosage reads, and
// only with FixedPhasedDosage storage.
Status check_plink2_haplotype_support(const PgenHeader& header, bool dosage) {
  if (header.variable_width()) return ok_status();
  if (!dosage) {
    return TamsuError::unsupported_representation(
        "plink2 haplotype reads require variable-width explicit phased records");
  }
  if (header.storage == PgenStorageMode::FixedPhasedDosage) return ok_status();
  return TamsuError::unsupported_representation(
      "plink2 haplotype dosage reads require explicit phased dosage records");
}

Status decode_plink2_hardcall_haplotypes(PgenRecordWalker& pgen, std::uint64_t index,
                                         std::size_t position,
                                         std::span<const std::uint64_t> selected,
                                         PgenHaplotypeDecodeState& haplotypes) {
  return decode_plink2_haplotype_hardcall_aux(pgen.path(), pgen.header(), index, position,
                                              selected, pgen.state(), haplotypes);
}

Status decode_plink2_all_haplotypes(PgenRecordWalker& pgen, std::uint64_t index,
                                    std::size_t position, std::span<float> values,
                                    std::vector<std::uint64_t>& missing) {
  return decode_plink2_all_hardcall_haplotypes(pgen.path(), pgen.header(), index, position,
                                               pgen.state(), values, missing);
}

Status decode_plink2_haplotype_dosages(PgenRecordWalker& pgen, std::uint64_t index,
                                       std::span<const std::uint64_t> selected,
                                       PgenHaplotypeDecodeState& haplotypes) {
  TAMSU_ASSIGN_OR_RETURN(const std::size_t position, pgen.read_main_track(index));
  return decode_plink2_haplotype_dosage_aux(pgen.path(), pgen.header(), index, position,
                                            selected, pgen.state(), haplotypes);
}

void sum_haplotype_pairs(const PgenHaplotypeDecodeState& haplotypes, std::vector<float>& dosages,
                         std::vector<std::uint64_t>& missing) {
  // Values hold two entries per sample, so the sample count is half the size; haplotypes 0.5 and
  // 1.0 give a dosage of 1.5.
  const std::size_t samples = haplotypes.values.size() / 2;
  dosages.resize(samples);
  for (std::size_t p = 0; p < samples; ++p) {
    dosages[p] = haplotypes.values[2 * p] + haplotypes.values[2 * p + 1];
  }
  // Haplotype positions come in pairs (2p, 2p + 1): keep the first of each.
  missing.clear();
  // Positions 4 and 5 both name sample 2, and keeping only the even one lists sample 2 once.
  for (const std::uint64_t position : haplotypes.missing) {
    if (position % 2 == 0) missing.push_back(position / 2);
  }
}

}  // namespace tamsu::plink2
