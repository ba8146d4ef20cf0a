#include "io/formats/vcf/text/sparse.hpp"

#include <utility>

#include "io/read/accumulate.hpp"
#include "io/read/blocks.hpp"

namespace tamsu::vcf {

Result<TextSparseOutput> TextSparseOutput::open(std::uint64_t rows, std::uint64_t block_size) {
  TAMSU_TRY(checked_sparse_indptr_len(block_size));
  TextSparseOutput output(rows);
  output.indptr_.reserve(bounded_variant_reservation(block_size, std::nullopt) + 1);
  output.indptr_.push_back(0);
  return output;
}

Result<bool> TextSparseOutput::append_minor_hardcall_column(std::span<float> values) {
  if (values.size() != rows_) {
    return TamsuError::internal("variant value count " + std::to_string(values.size()) +
                                " does not match sample count " + std::to_string(rows_));
  }
  const bool flipped = flip_column_to_minor_allele(values);
  TAMSU_TRY(append_sparse_column(indptr_, indices_, data_, values));
  ++width_;
  return flipped;
}

Result<bool> TextSparseOutput::append_haplotype_minor_sparse_column(
    std::span<const std::uint64_t> alt_rows) {
  const std::uint64_t alt = alt_rows.size();
  const bool flipped = rows_ - alt < alt;
  if (!flipped) {
    for (const std::uint64_t row : alt_rows) {
      TAMSU_TRY(append_sparse_value(indices_, data_, row, 1.0f));
    }
  } else {
    // The REF haplotypes: every row that the ascending ALT list skips.
    std::size_t next_alt = 0;
    for (std::uint64_t row = 0; row < rows_; ++row) {
      if (next_alt < alt_rows.size() && alt_rows[next_alt] == row) {
        ++next_alt;
        continue;
      }
      TAMSU_TRY(append_sparse_value(indices_, data_, row, 1.0f));
    }
  }
  TAMSU_TRY(finish_sparse_column(indptr_, data_.size()));
  ++width_;
  return flipped;
}

Result<SparseGenotypeMatrix> TextSparseOutput::finish(std::optional<SampleMetadataBuffers> samples,
                                                      std::optional<VariantMetadataBuffers> variants,
                                                      ReadDiagnostics diagnostics) && {
  return SparseGenotypeMatrix::new_matrix(rows_, width_, std::move(indptr_), std::move(indices_),
                                          std::move(data_), std::move(samples), std::move(variants),
                                          diagnostics);
}

}  // namespace tamsu::vcf
