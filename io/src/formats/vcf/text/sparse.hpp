// Sparse columns of text VCF reads, one per kept variant, oriented on the minor allele:
// the values count the less frequent allele, so most entries are zeros that are not
// stored. The metadata row of a flipped variant swaps its alleles to match.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "io/formats/vcf/text/metadata.hpp"
#include "io/formats/vcf/text/sparse.hpp"

namespace tamsu::vcf {

class TextSparseOutput {
 public:
  // `rows`: the selected samples, or their haplotype rows. Room is reserved for a
  // bounded number of columns whatever the block size; the arrays grow past it.
  static Result<TextSparseOutput> open(std::uint64_t rows, std::uint64_t block_size);

  // One variant's hard calls (no missing value): when ALT is the more frequent allele
  // every value v becomes 2 - v (a tie is kept). Returns whether it flipped.
  Result<bool> append_minor_hardcall_column(std::span<float> values);
  // One variant's haplotypes from its ALT haplotype rows (ascending): value 1 at each
  // ALT row, or, when ALT is carried by more than half of the rows, at each REF row.
  // Returns whether it flipped.
  Result<bool> append_haplotype_minor_sparse_column(std::span<const std::uint64_t> alt_rows);

  std::uint64_t width() const { return width_; }
  std::uint64_t rows() const { return rows_; }

  Result<SparseGenotypeMatrix> finish(std::optional<SampleMetadataBuffers> samples,
                                      std::optional<VariantMetadataBuffers> variants,
                                      ReadDiagnostics diagnostics) &&;

 private:
  explicit TextSparseOutput(std::uint64_t rows) : rows_(rows) {}

  std::uint64_t rows_ = 0;
  std::uint64_t width_ = 0;
  SparseIndices indptr_;
  SparseIndices indices_;
  SparseValues data_;
};

}  // namespace tamsu::vcf
