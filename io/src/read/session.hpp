// The contract of a format's block session, and what every session shares.
//
// A session reads its source in order and hands out blocks of at most N kept variants.
// The streaming reader drives one session block by block; a whole read is one block of
// a session as large as the request (its window). Each format implements the contract
// in its own folder and registers itself in the format table (format_table.hpp).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "io/read/blocks.hpp"
#include "core/dense.hpp"
#include "core/error.hpp"
#include "core/metadata.hpp"

namespace tamsu {

// Opening: the session receives the source's members and the request. A whole read
// passes its window, whose start is the number of passing variants the first block
// skips; the streaming reader passes none.
//
// next_block(N), N >= 1: continues where the previous call stopped and answers with a
// matrix of 1 to N kept variants, with nothing once the source is exhausted (and ever
// after), or with an error. Blocks reserve no more than what is known to come and grow
// with what they keep (accumulate.hpp), so N may be as large as a whole read asks.
//
// empty_output(): the result of a read that kept no variant: the sample axis of the
// selection (haplotype rows for haplotype reads), empty variant metadata when asked
// for, and the session's counters.
template <class Session>
concept BlockSession = std::movable<Session> && requires(Session& session, const Session& opened,
                                                           std::uint64_t block_size) {
  { session.next_block(block_size) } -> std::same_as<Result<std::optional<BlockOutput>>>;
  { opened.empty_output() } -> std::same_as<Result<BlockOutput>>;
};

// How a result with no variant looks for a session's representation.
struct EmptyOutputShape {
  std::span<const SampleRecord> rows;  // the selected samples, or their haplotype rows
  bool with_index_columns = false;     // sample metadata carries the index columns
  DenseLayout layout = DenseLayout::sample_major;
  bool sparse = false;
};

Result<BlockOutput> make_empty_block_output(const EmptyOutputShape& shape,
                                            const BlockReadOptions& options,
                                            ReadDiagnostics diagnostics);

}  // namespace tamsu
