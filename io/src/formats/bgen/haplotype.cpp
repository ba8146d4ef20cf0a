/*
 * Appends one BGEN variant's haplotype values to a variant-major output, choosing between a direct
 * write and a general decode.
 */
#include "io/formats/bgen/haplotype.hpp"

#include "io/formats/bgen/decode/fast.hpp"
#include "io/formats/bgen/decode/generic.hpp"

namespace tamsu::bgen {

Status write_haplotype_variant(std::string_view path, std::uint32_t header_sample_count,
                               std::span<const std::uint64_t> selected,
                               HaplotypeDecodeBuffers& buffers, VariantMajorOutput& values) {
  TAMSU_ASSIGN_OR_RETURN(
      const DecodedDosageVariant block,
      DecodedDosageVariant::decode(path, buffers.payload.decompressed, header_sample_count));
  // The fast decoder writes a complete phased 16-bit block straight into the next output row,
  // which is then committed with an empty missing list. Any other block is decoded into buffers by
  // the general decoder and pushed with its missing flags.
  if (block.phased && block.bits == 16 && !block.any_missing) {
    // Complete blocks need no missing-data policy: their values go straight into place.
    TAMSU_TRY(write_selected_called_phased_16bit_haplotypes(path, block, selected, values.next_row()));
    return values.commit_row({});
  }
  TAMSU_TRY(decode_buffered_haplotype_values(path, header_sample_count, selected, buffers));
  return push_decoded_haplotypes(buffers, values);
}

Status push_decoded_haplotypes(HaplotypeDecodeBuffers& buffers, VariantMajorOutput& values) {
  return values.push(buffers.values, buffers.missing);
}

}  // namespace tamsu::bgen
