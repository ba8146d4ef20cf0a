// The streaming reader: checks a block request, opens the session of the source's
// format and hands out one block per call until the session is exhausted.
#pragma once

#include <cstdint>
#include <optional>

#include "io/dispatch/format_table.hpp"
#include "io/read/blocks.hpp"

namespace tamsu {

class BlockReader {
 public:
  // Block reads have no window: a window in `options` is ignored.
  static Result<BlockReader> open(const SourceMembers& members, BlockReadOptions options,
                                  std::uint64_t block_size);

  // The next block, or nullopt once the session has no more (and ever after).
  Result<std::optional<BlockOutput>> next_block();

 private:
  BlockReader(BlockSource source, std::uint64_t block_size)
      : source_(std::move(source)), block_size_(block_size) {}

  BlockSource source_;
  std::uint64_t block_size_ = 0;
  bool finished_ = false;
};

}  // namespace tamsu
