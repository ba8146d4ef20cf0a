// Sparse reads of a PLINK 2 fileset: the columns of a sparse block, and the sparse
// hard-call whole read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "io/read/blocks.hpp"
#include "core/error.hpp"
#include "core/metadata.hpp"
#include "io/read/members.hpp"
#include "core/sparse.hpp"

namespace tamsu::plink2 {

// Compressed columns growing with the kept variants.
class SparseColumnsOutput {
 public:
  // `reservation`: the variants reserved for up front.
  static Result<SparseColumnsOutput> open(std::uint64_t block_size, std::uint64_t reservation);

  // A genotype column: any missing value is refused, the values are oriented on the
  // minor allele and so is the record.
  Status push_genotypes(std::span<float> values, bool any_missing, VariantRecord& record);
  // A haplotype column, as it is (no orientation).
  Status push_haplotypes(std::span<const float> values, bool any_missing);

  std::uint64_t width() const { return width_; }
  Result<SparseGenotypeMatrix> finish(std::uint64_t rows, std::optional<SampleMetadataBuffers> samples,
                                      std::optional<VariantMetadataBuffers> variants,
                                      ReadDiagnostics diagnostics);

 private:
  SparseColumnsOutput() = default;
  SparseIndices indptr_;
  SparseIndices indices_;
  SparseValues data_;
  std::uint64_t width_ = 0;
};

// The sparse hard-call whole read: a window without a filter reads only the window's
// records and .pvar rows; everything else is one block of the session.
Result<SparseGenotypeMatrix> read_plink2_sparse_windowed(const Plink2Members& members,
                                                         BlockReadOptions options);

}  // namespace tamsu::plink2
