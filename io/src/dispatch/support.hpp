// The single authority on served read kinds: the support cells of the format table.
#pragma once

#include "core/error.hpp"
#include "io/dispatch/format_table.hpp"

namespace tamsu {

// Success, or the unsupported-representation error that explains the refusal. Opens
// nothing; every read asks it first.
Status validate_block_support(SourceFormat format, bool haplotype, bool dosage, bool sparse);
Status validate_block_support(SourceFormat format, ReadKind kind);

}  // namespace tamsu
