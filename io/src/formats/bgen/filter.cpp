/*
 * Decides whether one variant passes a filter by decoding its block and evaluating the filter on
 * the selected samples' dosages. Complete phased 16-bit and unphased 8-bit blocks decode with
 * counts gathered along the way, and those counts may settle the genotype filter plan alone. Every
 * other block, and every undecided case, is evaluated in full from buffers.values and
 * buffers.missing. Haplotype blocks are decoded to haplotype values, and the filter is then run on
 * their per-sample dosages.
 */
#include "io/formats/bgen/filter.hpp"

#include "io/formats/bgen/decode/fast.hpp"
#include "io/formats/bgen/decode/generic.hpp"
#include "io/read/dosage_filter.hpp"

namespace tamsu::bgen {

namespace {

// Counts gathered while decoding a complete fast-path block, or nothing for blocks the
// generic decoders handle.
Result<std::optional<DosageFilterCounts>> decode_counting(std::string_view path,
                                                          const DecodedDosageVariant& block,
                                                          std::span<const std::uint64_t> selected,
                                                          DosageDecodeBuffers& buffers) {
  using Counted = std::optional<DosageFilterCounts>;
  // A block with any missing sample goes to the decoders that record missing positions.
  if (block.any_missing) return Counted();
  if (block.phased && block.bits == 16) {
    // A complete block has no missing samples, so the list is emptied to match the values written
    // next for a later full evaluation.
    buffers.missing.clear();
    TAMSU_ASSIGN_OR_RETURN(const DosageFilterCounts counts,
                           decode_selected_called_phased_16bit_a1_dosages_with_counts(
                               path, block, selected, buffers.values));
    return Counted(counts);
  }
  if (!block.phased && block.bits == 8) {
    buffers.missing.clear();
    TAMSU_ASSIGN_OR_RETURN(const DosageFilterCounts counts,
                           decode_selected_called_unphased_8bit_a1_dosages_with_counts(
                               path, block, selected, buffers.values));
    return Counted(counts);
  }
  return Counted();
}

}  // namespace

Result<bool> decode_and_evaluate_dosage_filter(std::string_view path,
                                               std::uint32_t header_sample_count,
                                               std::span<const std::uint64_t> selected,
                                               DosageDecodeBuffers& buffers,
                                               const filter::VariantFilter& filter,
                                               const VariantRecord& record) {
  TAMSU_ASSIGN_OR_RETURN(
      const DecodedDosageVariant block,
      DecodedDosageVariant::decode(path, buffers.payload.decompressed, header_sample_count));
  TAMSU_ASSIGN_OR_RETURN(const std::optional<DosageFilterCounts> counts,
                         decode_counting(path, block, selected, buffers));
  if (counts) {
    TAMSU_ASSIGN_OR_RETURN(const filter::Tristate decided,
                           counts->evaluate_plan(filter.genotype_filter_plan()));
    // A decided outcome returns at once; an undecided one falls through and reuses the values the
    // counting decoder already wrote.
    if (decided) return *decided;
  } else if (!block.phased && block.bits == 8) {
    TAMSU_TRY(decode_selected_unphased_8bit_a1_dosages(path, block, selected, buffers.values,
                                                       buffers.missing));
  } else {
    TAMSU_TRY(decode_generic_dosage_values(path, block, selected, buffers.values, buffers.missing));
  }
  // Nothing consumes the statistics, so only the decision is computed.
  TAMSU_ASSIGN_OR_RETURN(const FilterOutcome outcome,
                         evaluate_dosage_filter(buffers.values, buffers.missing, filter,
                                                filter::VariantRecordView(record), false));
  return outcome.passed;
}

// The filter sees the per-sample dosages rather than the two haplotype values per sample.
Result<bool> decode_and_evaluate_haplotype_filter(std::string_view path,
                                                  std::uint32_t header_sample_count,
                                                  std::span<const std::uint64_t> selected,
                                                  HaplotypeDecodeBuffers& buffers,
                                                  const filter::VariantFilter& filter,
                                                  const VariantRecord& record) {
  TAMSU_TRY(decode_buffered_haplotype_values(path, header_sample_count, selected, buffers));
  TAMSU_ASSIGN_OR_RETURN(const FilterOutcome outcome,
                         evaluate_dosage_filter(buffers.sample_dosages, buffers.sample_missing,
                                                filter, filter::VariantRecordView(record), false));
  return outcome.passed;
}

}  // namespace tamsu::bgen
