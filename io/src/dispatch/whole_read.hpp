// Whole reads and metadata reads of any source, dispatched through the format table.
//
// A whole read is one block of the format's session as large as its window
// (io/read/whole_read.hpp), or the session's empty output when it keeps nothing.
#pragma once

#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/sparse.hpp"
#include "io/dispatch/format_table.hpp"
#include "io/read/blocks.hpp"

namespace tamsu {

// Both check the request against the support table first (`options.kind` names the
// read; its layout is set by the call).
Result<DenseGenotypeMatrix> read_dense_source(const SourceMembers& members, BlockReadOptions options);
Result<SparseGenotypeMatrix> read_sparse_source(const SourceMembers& members,
                                                BlockReadOptions options);

Result<SourceMetadata> read_source_metadata(const SourceMembers& members);

}  // namespace tamsu
