#include "io/read/blocks.hpp"

#include <string>

namespace tamsu {

Result<bool> parse_genotype_kind(std::string_view text) {
  if (text == "geno" || text == "haplo") return text == "haplo";
  return TamsuError::unsupported_representation("unsupported genotype kind: " + std::string(text));
}

Result<bool> parse_dosage_source(std::string_view text) {
  if (text == "hardcall" || text == "dosage") return text == "dosage";
  return TamsuError::invalid_option("unsupported dosage source: " + std::string(text));
}

bool is_constant_false_filter(const filter::VariantFilter* filter) {
  return filter != nullptr && std::holds_alternative<filter::ConstFalse>(filter->root().node);
}

std::uint64_t block_width(const BlockOutput& block) {
  if (const auto* dense = std::get_if<DenseGenotypeMatrix>(&block)) return dense->n_variants;
  return std::get<SparseGenotypeMatrix>(block).n_cols;
}

Result<std::uint64_t> checked_sparse_indptr_len(std::uint64_t block_size) {
  if (block_size == UINT64_MAX) {
    return TamsuError::internal("sparse block column count is out of range");
  }
  return block_size + 1;
}

}  // namespace tamsu
