// The metadata-only read of a text VCF: both tables and whether it is phased.
#pragma once

#include <string_view>

#include "io/read/blocks.hpp"
#include "core/error.hpp"

namespace tamsu::vcf {

// Every record's metadata row, with no filter and no window; records are read until the
// end (the phasing probe stops at the first phased record).
Result<SourceMetadata> read_text_vcf_metadata(std::string_view path);

}  // namespace tamsu::vcf
