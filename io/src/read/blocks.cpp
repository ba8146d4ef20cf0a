/*
 * Turns the option strings and counts of a read's request into typed values, checks which dtype
 * fits the read, and answers small questions about filters and blocks. Each parser returns a
 * Result, so unknown text becomes an error value rather than a default.
 */
#include "io/read/blocks.hpp"

#include <string>

namespace tamsu {

Result<bool> parse_genotype_kind(std::string_view text) {
  // The result is true only for "haplo", so "geno" reads as false.
  if (text == "geno" || text == "haplo") return text == "haplo";
  return TamsuError::unsupported_representation("unsupported genotype kind: " + std::string(text));
}

Result<bool> parse_dosage_source(std::string_view text) {
  if (text == "hardcall" || text == "dosage") return text == "dosage";
  return TamsuError::invalid_option("unsupported dosage source: " + std::string(text));
}

Result<std::uint32_t> parse_thread_count(long long requested) {
  if (requested <= 0) return TamsuError::invalid_option("thread count must be greater than zero");
  // Only known-positive counts reach the unsigned comparison; larger ones are clamped, not
  // refused, so 1000 reads as 256.
  if (static_cast<unsigned long long>(requested) > kMaxReadThreads) return kMaxReadThreads;
  return static_cast<std::uint32_t>(requested);
}

Result<OutputDtype> parse_output_dtype(std::string_view text) {
  if (text == "float32") return OutputDtype::float32;
  if (text == "float64") return OutputDtype::float64;
  if (text == "int8") return OutputDtype::int8;
  return TamsuError::invalid_option("unsupported dtype: " + std::string(text) +
                                    " (expected float32, float64 or int8)");
}

Result<DosageFallback> parse_dosage_fallback(std::string_view text) {
  if (text == "hardcall") return DosageFallback::hardcall;
  return TamsuError::invalid_option("unsupported dosage_fallback: " + std::string(text) +
                                    " (expected hardcall or None)");
}

Status check_output_dtype(OutputDtype dtype, bool dosage, MissingDataPolicy missing) {
  // Only int8 is restricted. Float types pass for any read and policy.
  if (dtype != OutputDtype::int8) return ok_status();
  // Checked before the policy, so a dosage read that also imputes reports the dosage error.
  if (dosage) {
    return TamsuError::invalid_option(
        "dtype int8 holds hard calls and haplotypes only; dosage reads need float32 or float64");
  }
  if (missing == MissingDataPolicy::impute) {
    return TamsuError::invalid_option(
        "dtype int8 cannot hold an imputed mean; use missing='nan' (-127 in int8) or a float dtype");
  }
  return ok_status();
}

bool is_constant_false_filter(const filter::VariantFilter* filter) {
  // A null filter means no filter, so it gives false.
  return filter != nullptr && std::holds_alternative<filter::ConstFalse>(filter->root().node);
}

std::uint64_t block_width(const BlockOutput& block) {
  if (const auto* dense = std::get_if<DenseGenotypeMatrix>(&block)) return dense->n_variants;
  return std::get<SparseGenotypeMatrix>(block).n_cols;
}

Result<std::uint64_t> checked_sparse_indptr_len(std::uint64_t block_size) {
  // Adding one to UINT64_MAX would wrap to zero, so that size is refused. A block of 10 variants
  // gets 11 pointers.
  if (block_size == UINT64_MAX) {
    return TamsuError::internal("sparse block column count is out of range");
  }
  return block_size + 1;
}

}  // namespace tamsu
