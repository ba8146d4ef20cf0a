// Sparse haplotype columns of text VCF reads, built from the ALT haplotype rows the
// phased decoder lists.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "io/read/accumulate.hpp"

namespace tamsu::vcf {

// One variant's haplotypes from its ALT haplotype rows (ascending) out of `rows`: value
// 1 at each ALT row or, when ALT is carried by more than half of the rows, at each REF
// row (the column is then oriented on REF). Returns whether it flipped.
Result<bool> push_minor_haplotype_column(SparseColumnsOutput& columns, std::uint64_t rows,
                                         std::span<const std::uint64_t> alt_rows);

}  // namespace tamsu::vcf
