// Block reads divided among threads.
//
// A block stream without a filter hands out blocks of exactly N records (the last may
// be shorter), so block j is records [j N, j N + N) and is known before any is read.
// With T threads the blocks are dealt in turn: block j is read by stripe j mod T, each
// stripe with a session of its own that passes over the other stripes' records between
// its blocks (uncounted, as a divided whole read passes over the records before its
// share). Stripe 0 is the caller's: it reads its blocks when they are asked for, while
// the other stripes each read their next block ahead and hold it until it is taken.
//
// The stream is the single-threaded one, block for block: the same records through the
// same session code, the counters a one-session stream would give, and blocks and errors
// handed out in order; the stream ends at the first error or at the first stripe that
// finds the source ended. Memory: one block per stripe. The workers end with the
// reader (or at its first error or end), and are joined before it is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stop.hpp"
#include "io/read/blocks.hpp"
#include "io/read/session.hpp"
#include "io/read/shares.hpp"

namespace tamsu {

using BlockResult = Result<std::optional<BlockOutput>>;

// The blocks the worker stripes read ahead, one slot per stripe, and the reader's stop.
class StripeSlots {
 public:
  explicit StripeSlots(std::uint32_t stripes) : slots_(stripes) {}

  // A worker: waits until its slot is free (false once the reader stops).
  bool wait_for_room(std::uint32_t stripe);
  // A worker: its next block (or error, or end), and what it threw instead.
  void put(std::uint32_t stripe, BlockResult block);
  void put_thrown(std::uint32_t stripe, std::exception_ptr thrown);
  // The caller: waits for the stripe's block, asking its own stop poll meanwhile.
  BlockResult take(std::uint32_t stripe);

  void stop();
  bool stopped() const;

 private:
  struct Slot {
    std::optional<BlockResult> block;
    std::exception_ptr thrown;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  bool stopped_ = false;
};

// The stop poll of a worker stripe: the reader stopped.
class StripePoll final : public StopPoll {
 public:
  explicit StripePoll(const StripeSlots& slots) : slots_(slots) {}
  bool stop_requested() override { return slots_.stopped(); }

 private:
  const StripeSlots& slots_;
};

// Block j of a stripe's session: it passes over `gap` records, then reads the block's
// records; the counters are made those of a one-session stream.
template <class Session>
BlockResult read_stripe_block(Session& session, std::uint64_t gap, std::uint64_t block,
                              std::uint64_t block_size) {
  session.state().enter_share(RecordRange{gap, block_size});
  TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> out, session.next_block(block_size));
  if (out) {
    std::visit(
        [&](auto& matrix) {
          // Without a filter every record before the block's end was a candidate.
          matrix.diagnostics.candidate_variants = block * block_size + block_width(*out);
        },
        *out);
  }
  return out;
}

class StripedBlocks {
 public:
  virtual ~StripedBlocks() = default;
  virtual BlockResult next_block() = 0;
};

template <class Session>
class StripedSessionBlocks final : public StripedBlocks {
 public:
  using Open = std::function<Result<Session>()>;

  // `first` is the caller's stripe; `open` opens a worker's session (on its thread).
  StripedSessionBlocks(Session first, Open open, std::uint32_t stripes, std::uint64_t block_size)
      : first_(std::move(first)), open_(std::move(open)), stripes_(stripes),
        block_size_(block_size), slots_(stripes) {
    for (std::uint32_t stripe = 1; stripe < stripes_; ++stripe) {
      try {
        workers_.emplace_back([this, stripe] { run_worker(stripe); });
      } catch (...) {
        slots_.put_thrown(stripe, std::current_exception());
      }
    }
  }
  StripedSessionBlocks(const StripedSessionBlocks&) = delete;
  StripedSessionBlocks& operator=(const StripedSessionBlocks&) = delete;
  ~StripedSessionBlocks() override { end_workers(); }

  BlockResult next_block() override {
    if (finished_) return std::optional<BlockOutput>();
    const std::uint64_t block = next_++;
    const auto stripe = static_cast<std::uint32_t>(block % stripes_);
    BlockResult out = stripe == 0 ? read_stripe_block(first_, gap(block), block, block_size_)
                                  : slots_.take(stripe);
    if (!out.ok() || !out.value()) {
      finished_ = true;
      end_workers();
    }
    return out;
  }

 private:
  // The records a stripe passes over before block j: none before its first, the other
  // stripes' blocks between two of its own.
  std::uint64_t gap(std::uint64_t block) const {
    return (block < stripes_ ? block : stripes_ - 1) * block_size_;
  }

  void run_worker(std::uint32_t stripe) noexcept {
    try {
      StripePoll poll(slots_);
      StopPollScope scope(&poll);
      Result<Session> session = open_();
      if (!session.ok()) return slots_.put(stripe, std::move(session).error());
      for (std::uint64_t block = stripe; slots_.wait_for_room(stripe); block += stripes_) {
        BlockResult out = read_stripe_block(*session, gap(block), block, block_size_);
        const bool last = !out.ok() || !out.value();
        slots_.put(stripe, std::move(out));
        if (last) return;
      }
    } catch (...) {
      slots_.put_thrown(stripe, std::current_exception());
    }
  }

  void end_workers() {
    slots_.stop();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    workers_.clear();
  }

  Session first_;
  Open open_;
  std::uint32_t stripes_;
  std::uint64_t block_size_;
  StripeSlots slots_;
  std::vector<std::thread> workers_;
  std::uint64_t next_ = 0;
  bool finished_ = false;
};

// Whether a block stream of these options may be striped: threads, and no filter (whose
// blocks count kept variants, which only a walk from the first record knows).
inline bool stripable_stream(const BlockReadOptions& options, std::uint64_t block_size) {
  return options.threads > 1 && !options.filter && block_size > 0;
}

}  // namespace tamsu
