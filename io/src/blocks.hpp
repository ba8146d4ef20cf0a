// Which read representations the engine serves, and the types shared by block reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace tamsu {

enum class SourceFormat : std::uint8_t { vcf = 0, bcf = 1, plink1 = 2, plink2 = 3, bgen = 4 };

// "vcf", "bcf", "plink1", "plink2", "bgen".
std::string_view source_format_name(SourceFormat format) noexcept;
// Exact, case-sensitive spelling match.
std::optional<SourceFormat> parse_source_format(std::string_view text) noexcept;

// The single authority on served representations: success, or the
// unsupported-representation error that explains the refusal. Opens nothing.
Status validate_block_support(SourceFormat format, bool haplotype, bool dosage, bool sparse);

}  // namespace tamsu
