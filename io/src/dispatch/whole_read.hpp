// Whole reads and metadata reads of any source, dispatched through the format table.
//
// A whole read is one block of the format's session, as large as its window (or the
// whole source), or the session's empty output when it keeps nothing. A format entry
// may replace this with its own whole read (`read_whole`) where it has faster
// strategies; the results must be the same.
#pragma once

#include <cstdint>

#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/error.hpp"
#include "io/dispatch/format_table.hpp"
#include "core/sparse.hpp"

namespace tamsu {

// The block size of a read without a window, and the cap on a window's length: no source
// holds this many variants, and one more column pointer still fits in 64 bits.
inline constexpr std::uint64_t kWholeReadBlockSize = std::uint64_t{1} << 62;

// Both check the request against the support table first (`options.haplotype` names the
// kind; `options.sparse` is set by the call).
Result<DenseGenotypeMatrix> read_dense_source(const SourceMembers& members, BlockReadOptions options);
Result<SparseGenotypeMatrix> read_sparse_source(const SourceMembers& members,
                                                BlockReadOptions options);

Result<SourceMetadata> read_source_metadata(const SourceMembers& members);

// One block of a freshly opened session, as a whole read.
template <BuiltFormat Format>
Result<BlockOutput> read_whole_as_one_block(const typename Format::Members& members,
                                            BlockReadOptions options) {
  const std::optional<VariantWindow> window = options.window;
  TAMSU_ASSIGN_OR_RETURN(typename Format::Session session,
                         Format::open_session(members, std::move(options)));
  const std::uint64_t block_size =
      window ? std::min(window->length, kWholeReadBlockSize) : kWholeReadBlockSize;
  if (block_size > 0) {
    TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> block, session.next_block(block_size));
    if (block) return std::move(*block);
  }
  return session.empty_output();
}

}  // namespace tamsu
