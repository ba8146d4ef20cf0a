/*
 * Dosage reads of a PLINK 2 fileset: support is decided by the header's dosage validation, and
 * each variant's main track is read first. For variable-width files, the position where that track
 * ends drives the dosage decoder; fixed-width records decode from the walker state alone.
 */
#include "io/formats/plink2/dosage.hpp"

#include "io/formats/plink2/pgen/dosage_track.hpp"

namespace tamsu::plink2 {

Status check_plink2_dosage_support(const PgenHeader& header) {
  return validate_pgen_has_dosages(header);
}

Status decode_plink2_dosages(PgenRecordWalker& pgen, std::uint64_t index,
                             std::span<const std::uint64_t> selected, std::span<float> values) {
  TAMSU_ASSIGN_OR_RETURN(const std::size_t position, pgen.read_main_track(index));
  const PgenHeader& header = pgen.header();
  if (header.variable_width()) {
    return decode_plink2_variant_dosage_aux(pgen.path(), header, index, position, selected,
                                            pgen.state(), values);
  }
  return decode_fixed_width_dosage_record(pgen.path(), header, selected, pgen.state(), values);
}

}  // namespace tamsu::plink2
