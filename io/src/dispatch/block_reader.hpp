// The streaming reader: checks a block request, opens the session of the source's
// format and hands out one block per call until the session is exhausted. Given threads,
// a stream without a filter over a source that knows its record count is striped
// (striped.hpp); any other stream runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "io/dispatch/format_table.hpp"
#include "io/read/blocks.hpp"
#include "io/read/striped.hpp"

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
  BlockReader(std::unique_ptr<StripedBlocks> striped, std::uint64_t block_size)
      : striped_(std::move(striped)), block_size_(block_size) {}

  std::optional<BlockSource> source_;
  std::unique_ptr<StripedBlocks> striped_;
  std::uint64_t block_size_ = 0;
  bool finished_ = false;
};

}  // namespace tamsu
