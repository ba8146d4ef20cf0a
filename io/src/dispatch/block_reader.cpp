/*
 * Opens a stream for any source through the format table and hands out checked blocks. open
 * validates the block size and read kind and drops any window. It then checks the member paths and
 * opens the format's session. When the session can be divided, threads were given and the record
 * count is known, the stream is split across worker sessions. Otherwise the session runs on the
 * caller's thread. next_block draws from the striped set or from the single session, and applies
 * the same end-of-stream and width rules to both.
 */
#include "io/dispatch/block_reader.hpp"

#include <algorithm>
#include <string>

#include "io/dispatch/support.hpp"

namespace tamsu {

Result<BlockReader> BlockReader::open(const SourceMembers& members, BlockReadOptions options,
                                      std::uint64_t block_size) {
  if (block_size == 0) return TamsuError::internal("block size must be greater than zero");
  TAMSU_TRY(validate_block_support(format_of(members), options.kind));
  // A block stream always covers the whole source.
  options.window.reset();
  return visit_source(members, [&]<class Format>(std::type_identity<Format>,
                                                 const typename Format::Members& resolved)
                                   -> Result<BlockReader> {
    TAMSU_TRY(check_member_paths(resolved));
    using Session = typename Format::Session;
    // The options are copied for the workers before they are moved into the first session, because
    // the move would leave nothing to copy afterwards.
    const bool striped = stripable_stream(options, block_size);
    std::optional<BlockReadOptions> worker_options;
    if (striped) worker_options = options;
    TAMSU_ASSIGN_OR_RETURN(Session session, Format::open_session(resolved, std::move(options)));
    // Only sessions that satisfy DivisibleSession can be striped. For any other session the branch
    // is not compiled, and it falls through to a single session.
    if constexpr (DivisibleSession<Session>) {
      const std::optional<std::uint64_t> records = session.known_record_count();
      if (worker_options && records) {
        // One stripe per block at most: more would never get a block.
        const std::uint64_t blocks = *records / block_size + 1;
        const auto stripes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(worker_options->threads, blocks));
        if (stripes > 1) {
          // The opener owns copies of the members and options. Each worker can therefore open its
          // own session later, after this frame and the caller's values are gone.
          auto open_worker = [members = resolved, request = *worker_options] {
            return Format::open_session(members, request);
          };
          return BlockReader(std::make_unique<StripedSessionBlocks<Session>>(
                                 std::move(session), std::move(open_worker), stripes, block_size),
                             block_size);
        }
      }
    }
    // Also reached when only one stripe would result, or when the record count is unknown.
    return BlockReader(BlockSource(std::move(session)), block_size);
  });
}

Result<std::optional<BlockOutput>> BlockReader::next_block() {
  using Next = std::optional<BlockOutput>;
  if (finished_) return Next();
  // striped_ is set only by the striped constructor. Otherwise source_ holds the single session.
  TAMSU_ASSIGN_OR_RETURN(
      Next block, striped_ ? striped_->next_block()
                           : std::visit([&](auto& session) { return session.next_block(block_size_); },
                                        *source_));
  // The end is latched, so a striped or single source is never asked again after it returns
  // nothing.
  if (!block) {
    finished_ = true;
    return Next();
  }
  // Blocks must hold between 1 and block_size columns. The check applies equally to striped and
  // single sources.
  const std::uint64_t width = block_width(*block);
  if (width < 1 || width > block_size_) {
    return TamsuError::internal("block output width " + std::to_string(width) +
                                " must be between 1 and block size " + std::to_string(block_size_));
  }
  return block;
}

}  // namespace tamsu
