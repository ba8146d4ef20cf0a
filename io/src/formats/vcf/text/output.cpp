/*
 * Turns a text VCF read's rows into its result: a variant-major dense matrix for kept variants, or
 * an empty block output when none were kept. The sample axis either keeps the selected sample
 * records as they are or expands them into haplotype rows using the selection's indices. Its
 * haplotype flag carries into the sample metadata and the empty output's shape.
 */
#include "io/formats/vcf/text/output.hpp"

#include <utility>

#include "io/read/session.hpp"

namespace tamsu::vcf {

TextSampleAxis TextSampleAxis::of(const DenseSampleSelection& selection, bool haplotype) {
  if (!haplotype) return TextSampleAxis{selection.records, false};
  return TextSampleAxis{haplotype_sample_records(selection.records, selection.indices), true};
}

Result<std::optional<SampleMetadataBuffers>> TextSampleAxis::metadata(bool include) const {
  return SampleMetadataBuffers::optional_from_records(rows, include, haplotype);
}

Result<DenseGenotypeMatrix> finish_dense_text_output(VariantMajorOutput& values,
                                                     const TextSampleAxis& axis,
                                                     bool return_samples,
                                                     VariantMetadataSink& variants,
                                                     ReadDiagnostics diagnostics) {
  const std::uint64_t width = values.width();
  // The retained count comes from the accumulated width, so the diagnostics match the matrix's
  // real number of columns.
  diagnostics.retained_variants = width;
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, axis.metadata(return_samples));
  return DenseGenotypeMatrix::new_with_layout(values.rows(), width, values.finish_variant_major(),
                                              DenseLayout::variant_major, std::move(samples),
                                              std::move(variants).take(), diagnostics);
}

Result<BlockOutput> empty_text_output(const TextSampleAxis& axis, const BlockReadOptions& options,
                                      ReadDiagnostics diagnostics) {
  const EmptyOutputShape shape{axis.rows, axis.haplotype, DenseLayout::variant_major,
                               options.sparse};
  return make_empty_block_output(shape, options, diagnostics);
}

}  // namespace tamsu::vcf
