// What a text VCF read returns: the sample axis of its representation, finished dense
// blocks (variant-major: each kept record is decoded straight into the next row), and
// the result of a read that kept no variant.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "io/read/accumulate.hpp"
#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/error.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/variants.hpp"

namespace tamsu::vcf {

// The rows of a read: the selected samples, or two haplotype rows per selected sample
// (which carry the index columns in the sample table).
struct TextSampleAxis {
  std::vector<SampleRecord> rows;
  bool haplotype = false;

  static TextSampleAxis of(const DenseSampleSelection& selection, bool haplotype);
  Result<std::optional<SampleMetadataBuffers>> metadata(bool include) const;
};

// The kept rows of `values` as a variant-major matrix over the axis.
Result<DenseGenotypeMatrix> finish_dense_text_output(VariantMajorOutput& values,
                                                     const TextSampleAxis& axis,
                                                     bool return_samples,
                                                     VariantMetadataSink& variants,
                                                     ReadDiagnostics diagnostics);

// No variant: the axis, empty variant metadata when asked for, and the counters.
Result<BlockOutput> empty_text_output(const TextSampleAxis& axis, const BlockReadOptions& options,
                                      ReadDiagnostics diagnostics);

}  // namespace tamsu::vcf
