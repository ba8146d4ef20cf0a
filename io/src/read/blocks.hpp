// Which read representations the engine serves, and the types shared by block reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/filter/expression.hpp"
#include "io/read/matrix.hpp"
#include "core/sparse.hpp"

namespace tamsu {

enum class SourceFormat : std::uint8_t { vcf = 0, bcf = 1, plink1 = 2, plink2 = 3, bgen = 4 };

// "vcf", "bcf", "plink1", "plink2", "bgen".
std::string_view source_format_name(SourceFormat format) noexcept;
// Exact, case-sensitive spelling match.
std::optional<SourceFormat> parse_source_format(std::string_view text) noexcept;

// "geno" -> false, "haplo" -> true; anything else is the unsupported-representation
// error "unsupported genotype kind: {}".
Result<bool> parse_genotype_kind(std::string_view text);
// "hardcall" -> false, "dosage" -> true; anything else is the invalid-option error
// "unsupported dosage source: {}".
Result<bool> parse_dosage_source(std::string_view text);

// The single authority on served representations: success, or the
// unsupported-representation error that explains the refusal. Opens nothing.
Status validate_block_support(SourceFormat format, bool haplotype, bool dosage, bool sparse);

// A whole read's variant window: skip `start` variants that pass the filter, then keep
// at most `length` of them.
struct VariantWindow {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The request of a read: of a whole read, and of the block reads of a stream (which
// have no window). Built once from the binding's parsed options.
struct BlockReadOptions {
  std::optional<std::vector<std::string>> samples;
  std::optional<filter::VariantFilter> filter;
  std::optional<VariantWindow> window;  // whole reads only
  bool haplotype = false;
  bool sparse = false;
  bool dosage = false;
  bool return_samples = false;
  bool return_variants = false;
  MissingDataPolicy missing = MissingDataPolicy::raise;
};

// One block: a dense or a sparse matrix.
using BlockOutput = std::variant<DenseGenotypeMatrix, SparseGenotypeMatrix>;

// A metadata-only read: the two tables and what the source can serve.
struct SourceMetadata {
  SampleMetadataBuffers samples;
  VariantMetadataBuffers variants;
  bool supports_geno = false;
  bool supports_haplo = false;
  bool phased = false;
};

// N + 1 column pointers for a sparse block of N variants.
Result<std::uint64_t> checked_sparse_indptr_len(std::uint64_t block_size);

}  // namespace tamsu
