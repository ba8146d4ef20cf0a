#include "io/read/session.hpp"

#include <utility>

namespace tamsu {

Result<BlockOutput> make_empty_block_output(const EmptyOutputShape& shape,
                                            const BlockReadOptions& options,
                                            ReadDiagnostics diagnostics) {
  diagnostics.retained_variants = 0;
  TAMSU_ASSIGN_OR_RETURN(
      std::optional<SampleMetadataBuffers> samples,
      SampleMetadataBuffers::optional_from_records(shape.rows, options.return_samples,
                                                   shape.with_index_columns));
  std::optional<VariantMetadataBuffers> variants;
  if (options.return_variants) variants = VariantMetadataBuffers::with_capacity(0);
  const std::uint64_t rows = shape.rows.size();
  if (shape.sparse) {
    TAMSU_ASSIGN_OR_RETURN(SparseGenotypeMatrix matrix,
                           SparseGenotypeMatrix::new_matrix(rows, 0, SparseIndices{0}, {}, {},
                                                            std::move(samples), std::move(variants),
                                                            diagnostics));
    return BlockOutput(std::move(matrix));
  }
  TAMSU_ASSIGN_OR_RETURN(DenseGenotypeMatrix matrix,
                         DenseGenotypeMatrix::new_with_layout(rows, 0, {}, shape.layout,
                                                              std::move(samples),
                                                              std::move(variants), diagnostics));
  return BlockOutput(std::move(matrix));
}

}  // namespace tamsu
