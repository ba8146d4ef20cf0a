// A whole read divided among threads.
//
// When a session knows how many records its source holds before reading them, a whole
// read divides into contiguous shares of records, one per thread: the caller's thread
// reads share 0 with the session it opened, and one thread per other share reads its
// own with a session of its own (its own files and buffers) that passes over the records
// before its share uncounted (BlockReadOptions::share_records). Each share reads its
// records in blocks of a few MiB:
// - a dense read without a filter knows every share's columns before reading, and each
//   block is copied into its columns of the one output at once;
// - otherwise (a filter, or sparse columns) a share keeps its blocks, and the output is
//   assembled from them in file order at the end, each block released once copied.
// Memory is the output plus a block per thread and the sessions' own buffers.
//
// The result is the single-threaded read's, bit for bit: every record is decoded by the
// same session code, and the error is the first in file order, since the lowest share
// that fails wins and the shares below it always run to their end. A failed share stops
// the shares above it; a stop requested of the caller (Ctrl-C) stops them all. Every
// thread is joined before the read returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/stop.hpp"
#include "io/read/blocks.hpp"
#include "io/read/session.hpp"

namespace tamsu {

template <class Session>
concept DivisibleSession = requires(Session& session, const Session& opened) {
  { opened.known_record_count() } -> std::same_as<std::optional<std::uint64_t>>;
  { session.state() } -> std::same_as<SessionState&>;
};

// Whether a whole read of these options may be divided: more than one thread, no window
// offsets, and no window together with a filter (such a window counts the variants that
// pass, which only a walk from the first record knows).
bool divisible_read(const BlockReadOptions& options);

// How a read is divided: from record `start` on, `records` records (to the source's end
// when `to_end`) in `shares` shares; `known_width` when every record is kept.
struct SharePlan {
  std::uint64_t start = 0;
  std::uint64_t records = 0;
  std::uint32_t shares = 1;
  bool to_end = false;
  bool known_width = false;
};

// The plan for a source of `records` records; nullopt when the read is too small to
// divide (fewer than two shares' worth of records).
std::optional<SharePlan> plan_shares(const BlockReadOptions& options, std::uint64_t records);

// Share k's records, counted from the plan's start: the first and how many.
VariantWindow share_columns(const SharePlan& plan, std::uint32_t share);

// The request of share k's session: the read's own with the share's records.
BlockReadOptions share_options(const BlockReadOptions& options, const SharePlan& plan,
                               std::uint32_t share);

// The state the shares of one read have in common: the output they fill, their blocks
// and their outcomes. Thread-safe where noted.
class ShareRun {
 public:
  ShareRun(const SharePlan& plan, std::uint64_t rows, OutputDtype dtype);

  const SharePlan& plan() const { return plan_; }
  // Records per block of a share: a block of about kShareBlockBytes of dense values.
  std::uint64_t block_size() const { return block_size_; }

  // With a known width: allocates the output, before any share starts.
  Status prepare_output();
  // Share k's slice of the output's pages, faulted in by its own thread (any other
  // read: nothing to do). Every share arrives here once, first of all, whatever happens
  // to it (a share whose thread could not start arrives through fail_share); blocks are
  // placed only once every share has arrived.
  Status touch_share_pages(std::uint32_t share);
  // Takes a block of share k (`column`: the columns before it in the share): copied into
  // the output at once when the width is known, else kept (thread-safe across shares).
  Status place(std::uint32_t share, std::uint64_t column, BlockOutput block);
  // Records share k's outcome and its session's counters; a failure stops the shares
  // above it (thread-safe).
  void finish_share(std::uint32_t share, Status outcome, const ReadDiagnostics& counters = {});
  void fail_share(std::uint32_t share, std::exception_ptr thrown);
  // Whether share k is to stop: the read was stopped or a lower share failed.
  bool share_stopped(std::uint32_t share) const;
  void stop_all() { stopped_.store(true, std::memory_order_relaxed); }
  // Waits until every worker share is done, asking the caller's stop poll meanwhile.
  void wait_for_workers();

  // After every thread is joined: the first failure in file order, else the output
  // with `samples` (taken), or nothing when no share kept a variant (`samples` left).
  Result<std::optional<BlockOutput>> finish(std::optional<SampleMetadataBuffers>& samples,
                                            bool return_variants);
  // The counters of the whole read: the samples' and every share's records.
  ReadDiagnostics read_counters() const;

 private:
  struct Share {
    bool arrived = false;  // past touch_share_pages
    std::optional<Status> outcome;
    std::exception_ptr thrown;
    ReadDiagnostics counters;
    std::optional<VariantMetadataBuffers> variants;  // of the blocks placed at once
    std::vector<BlockOutput> kept;                   // blocks to assemble at the end
  };

  Status place_dense(std::uint32_t share, std::uint64_t column, DenseGenotypeMatrix& block);
  // Counts share k as arrived, once.
  void arrive(std::uint32_t share);

  SharePlan plan_;
  std::uint64_t rows_ = 0;
  OutputDtype dtype_;
  std::uint64_t block_size_ = 1;
  std::latch touched_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<TypedValues> values_;  // known width: allocated before the shares start
  std::optional<DenseLayout> layout_;  // the first block's
  std::vector<Share> shares_;
  std::atomic<std::uint32_t> lowest_failed_{UINT32_MAX};
  std::atomic<bool> stopped_{false};
};

// Blocks of one read in file order, as one output of `rows` rows: their values copied
// into one dense matrix or one set of sparse columns, each block released once copied,
// their variant rows (when `return_variants`) in order; `counters` are the read's, its
// retained variants the blocks' total. Nothing when the blocks hold no variant.
Result<std::optional<BlockOutput>> assemble_blocks(std::vector<BlockOutput>& blocks,
                                                   std::uint64_t rows, bool return_variants,
                                                   std::optional<SampleMetadataBuffers>& samples,
                                                   ReadDiagnostics counters);

// A session's empty output (nothing kept) with the read's sample table and counters.
template <class Session>
Result<BlockOutput> empty_read_output(const Session& session,
                                      std::optional<SampleMetadataBuffers> samples,
                                      const ReadDiagnostics& counters) {
  TAMSU_ASSIGN_OR_RETURN(BlockOutput empty, session.empty_output());
  std::visit(
      [&](auto& matrix) {
        matrix.samples = std::move(samples);
        matrix.diagnostics = counters;
      },
      empty);
  return empty;
}

// The stop poll of a worker share.
class SharePoll final : public StopPoll {
 public:
  SharePoll(const ShareRun& run, std::uint32_t share) : run_(run), share_(share) {}
  bool stop_requested() override { return run_.share_stopped(share_); }

 private:
  const ShareRun& run_;
  std::uint32_t share_;
};

// Reads share k with its session, block by block, into the run.
template <class Session>
Status read_share(Session& session, ShareRun& run, std::uint32_t share) {
  const SharePlan& plan = run.plan();
  const std::uint64_t width = share_columns(plan, share).length;
  std::uint64_t done = 0;
  while (!plan.known_width || done < width) {
    // A known width is asked for exactly, so each block's width is known as it opens.
    const std::uint64_t size =
        plan.known_width ? std::min(run.block_size(), width - done) : run.block_size();
    TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> block, session.next_block(size));
    if (!block) break;
    const std::uint64_t kept = block_width(*block);
    TAMSU_TRY(run.place(share, done, std::move(*block)));
    done += kept;
  }
  if (plan.known_width && done != width) {
    return TamsuError::internal("a share of a divided read ended before its last record");
  }
  return ok_status();
}

// A worker share: its own session from `open`, read under the run's stop poll.
template <class Open>
void run_worker_share(ShareRun& run, const BlockReadOptions& options, Open& open,
                      std::uint32_t share) noexcept {
  try {
    SharePoll poll(run, share);
    StopPollScope scope(&poll);
    Status touched = run.touch_share_pages(share);
    if (!touched.ok()) return run.finish_share(share, std::move(touched));
    auto opened = open(share_options(options, run.plan(), share));
    if (!opened.ok()) return run.finish_share(share, std::move(opened).error());
    const auto read = [&](auto& session) {
      if constexpr (DivisibleSession<std::remove_cvref_t<decltype(session)>>) {
        session.state().leave_samples_to_caller();
        Status outcome = read_share(session, run, share);
        run.finish_share(share, std::move(outcome), session.state().counters());
      } else {
        run.finish_share(share, TamsuError::internal(
                                    "a share of a divided read opened another kind of session"));
      }
    };
    if constexpr (requires { std::visit(read, opened.value()); }) {
      std::visit(read, opened.value());
    } else {
      read(opened.value());
    }
  } catch (...) {
    run.fail_share(share, std::current_exception());
  }
}

// The threads of the worker shares, joined when it ends.
class ShareThreads {
 public:
  explicit ShareThreads(ShareRun& run) : run_(run) {}
  ShareThreads(const ShareThreads&) = delete;
  ShareThreads& operator=(const ShareThreads&) = delete;
  ~ShareThreads() { join(); }

  // Starts a thread for share k; a thread that cannot start fails its share.
  template <class Body>
  void start(std::uint32_t share, Body body) {
    try {
      threads_.emplace_back(std::move(body));
    } catch (...) {
      run_.fail_share(share, std::current_exception());
    }
  }
  void join();

 private:
  ShareRun& run_;
  std::vector<std::thread> threads_;
};

// Reads the whole read divided in shares: `first` is the session the caller opened with
// `options`, which reads share 0; `open` opens a session for a request.
template <class Session, class Open>
Result<BlockOutput> read_in_shares(Session& first, const SharePlan& plan,
                                   const BlockReadOptions& options, Open& open) {
  SessionState& state = first.state();
  state.enter_share(*share_options(options, plan, 0).share_records);
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, state.take_sample_table());
  ShareRun run(plan, state.row_count(), options.dtype);
  TAMSU_TRY(run.prepare_output());
  {
    ShareThreads threads(run);
    for (std::uint32_t share = 1; share < plan.shares; ++share) {
      // The caller's progress counter counts every share's records.
      threads.start(share, [&run, &options, &open, share, progress = installed_progress()] {
        ProgressScope counted(progress);
        run_worker_share(run, options, open, share);
      });
    }
    try {
      Status outcome = run.touch_share_pages(0);
      if (outcome.ok()) outcome = read_share(first, run, 0);
      run.finish_share(0, std::move(outcome), state.counters());
    } catch (...) {
      run.fail_share(0, std::current_exception());
    }
    run.wait_for_workers();
  }
  TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> output,
                         run.finish(samples, options.return_variants));
  if (output) return std::move(*output);
  return empty_read_output(first, std::move(samples), run.read_counters());
}

}  // namespace tamsu
