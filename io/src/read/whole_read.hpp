// A whole read: one block of a session, as large as the read's window or the source.
//
// This is the one place where a whole read's block size is chosen and its window capped,
// for every format; a format's own strategies for whole reads are sessions the helper
// drives like any other.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "io/read/blocks.hpp"
#include "io/read/shares.hpp"

namespace tamsu {

// The block size of a read without a window, and the cap on a window's length: no source
// holds this many variants, and one more column pointer still fits in 64 bits.
inline constexpr std::uint64_t kWholeReadBlockSize = std::uint64_t{1} << 62;

// The window's length capped at kWholeReadBlockSize; kWholeReadBlockSize without one.
std::uint64_t whole_read_block_size(const std::optional<VariantWindow>& window);

// Opens a session for the read with `open(options)` (its window start is the first
// block's pending skip) and answers with its one block, or with its empty output when
// the read keeps no variant.
// A format may answer with one of several sessions (a std::variant of them), by the
// strategy the request allows. A read given threads is divided among them when its
// session can be (shares.hpp); otherwise it runs on the caller's thread.
template <class Open>
Result<BlockOutput> read_whole(BlockReadOptions options, Open&& open) {
  const std::uint64_t block_size = whole_read_block_size(options.window);
  std::optional<BlockReadOptions> divided;
  if (divisible_read(options)) divided = options;
  TAMSU_ASSIGN_OR_RETURN(auto opened, open(std::move(options)));
  const auto drive = [&](auto& session) -> Result<BlockOutput> {
    if constexpr (DivisibleSession<std::remove_cvref_t<decltype(session)>>) {
      const std::optional<std::uint64_t> records = session.known_record_count();
      const std::optional<SharePlan> plan =
          divided && records ? plan_shares(*divided, *records) : std::nullopt;
      if (plan) return read_in_shares(session, *plan, *divided, open);
    }
    // A session that divides its records as it reads them.
    if constexpr (requires { session.read_whole_in_pipeline(); }) {
      std::optional<Result<BlockOutput>> piped = session.read_whole_in_pipeline();
      if (piped) return std::move(*piped);
    }
    if (block_size > 0) {
      TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> block, session.next_block(block_size));
      if (block) return std::move(*block);
    }
    return session.empty_output();
  };
  if constexpr (requires { std::visit(drive, opened); }) {
    return std::visit(drive, opened);
  } else {
    return drive(opened);
  }
}

}  // namespace tamsu
