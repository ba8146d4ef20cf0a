// A whole read divided among threads.
//
// A dense read without a filter keeps every record of its window, so the window divides
// into contiguous shares of records known before reading: share k is columns
// [first_k, first_k + width_k) of the output. The caller's thread reads share 0 and one
// thread per other share reads its own, each with a session of its own (its own files
// and buffers) whose window places it at its first record. A share reads its records in
// blocks of a few MiB and each block is copied into its columns of the one output, so
// memory is the output plus a block per thread.
//
// The result is the single-threaded read's, bit for bit: every record is decoded by the
// same session code, and the error is the first in file order, since the lowest share
// that fails wins and the shares below it always run to their end. A failed share stops
// the shares above it; a stop requested of the caller (Ctrl-C) stops them all. Every
// thread is joined before the read returns.
//
// A session takes part when it can say how many records its source holds before it
// reads them (known_record_count) and lends its state for the sample table.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <type_traits>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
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

// Whether a whole read of these options may be divided: more than one thread, dense, no
// filter and no window offsets.
bool divisible_read(const BlockReadOptions& options);

// How a read is divided: `start` records come before the first share, `width` records
// are read, in `shares` shares.
struct SharePlan {
  std::uint64_t start = 0;
  std::uint64_t width = 0;
  std::uint32_t shares = 1;
};

// The plan for a source of `records` records; nullopt when the read is too small to
// divide (fewer than two shares' worth of records).
std::optional<SharePlan> plan_shares(const BlockReadOptions& options, std::uint64_t records);

// Share k's records: the first (counted from the window's start) and how many.
VariantWindow share_columns(const SharePlan& plan, std::uint32_t share);

// The request of share k's session: the read's own with the share's window (its sample
// table is left to the caller's share).
BlockReadOptions share_options(const BlockReadOptions& options, const SharePlan& plan,
                               std::uint32_t share);

// The state the shares of one read have in common: the output they fill, their rows
// and their outcomes. Thread-safe where noted.
class ShareRun {
 public:
  ShareRun(const SharePlan& plan, std::uint64_t rows, OutputDtype dtype);

  const SharePlan& plan() const { return plan_; }
  // Records per block of a share: a block of about kShareBlockBytes.
  std::uint64_t block_size() const { return block_size_; }

  // Copies a dense block of share k into its columns from `column` on and keeps its
  // variant rows; the output is allocated by the first block (thread-safe).
  Status place(std::uint32_t share, std::uint64_t column, DenseGenotypeMatrix& block);
  // The counters of the last share's last block: those of the whole read.
  void keep_counters(const ReadDiagnostics& counters) { counters_ = counters; }
  // Records share k's outcome; a failure stops the shares above it (thread-safe).
  void finish_share(std::uint32_t share, Status outcome);
  void fail_share(std::uint32_t share, std::exception_ptr thrown);
  // Whether share k is to stop: the read was stopped or a lower share failed.
  bool share_stopped(std::uint32_t share) const;
  void stop_all() { stopped_.store(true, std::memory_order_relaxed); }
  // Waits until every worker share is done, asking the caller's stop poll meanwhile.
  void wait_for_workers();

  // After every thread is joined: the first failure in file order, else the output.
  Result<BlockOutput> finish(std::optional<SampleMetadataBuffers> samples, bool return_variants);

 private:
  struct Share {
    std::optional<Status> outcome;
    std::exception_ptr thrown;
    std::optional<VariantMetadataBuffers> variants;
  };

  SharePlan plan_;
  std::uint64_t rows_ = 0;
  OutputDtype dtype_;
  std::uint64_t block_size_ = 1;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<TypedValues> values_;  // allocated by the first block placed
  DenseLayout layout_ = DenseLayout::sample_major;
  std::vector<Share> shares_;
  ReadDiagnostics counters_;
  std::atomic<std::uint32_t> lowest_failed_{UINT32_MAX};
  std::atomic<bool> stopped_{false};
};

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
  const VariantWindow columns = share_columns(run.plan(), share);
  std::uint64_t done = 0;
  while (done < columns.length) {
    const std::uint64_t size = std::min(run.block_size(), columns.length - done);
    TAMSU_ASSIGN_OR_RETURN(std::optional<BlockOutput> block, session.next_block(size));
    auto* dense = block ? std::get_if<DenseGenotypeMatrix>(&*block) : nullptr;
    if (dense == nullptr || dense->n_variants == 0) {
      return TamsuError::internal("a share of a divided read ended before its last record");
    }
    TAMSU_TRY(run.place(share, columns.start + done, *dense));
    done += dense->n_variants;
    if (share + 1 == run.plan().shares) run.keep_counters(dense->diagnostics);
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
    auto opened = open(share_options(options, run.plan(), share));
    if (!opened.ok()) return run.finish_share(share, std::move(opened).error());
    const auto read = [&](auto& session) -> Status {
      if constexpr (DivisibleSession<std::remove_cvref_t<decltype(session)>>) {
        session.state().leave_samples_to_caller();
        return read_share(session, run, share);
      } else {
        return TamsuError::internal("a share of a divided read opened another kind of session");
      }
    };
    if constexpr (requires { std::visit(read, opened.value()); }) {
      run.finish_share(share, std::visit(read, opened.value()));
    } else {
      run.finish_share(share, read(opened.value()));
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

// Reads the whole read divided in shares: `first` is share 0's session, opened by the
// caller with the read's options; `open` opens a session for a request.
template <class Session, class Open>
Result<BlockOutput> read_in_shares(Session& first, const SharePlan& plan,
                                   const BlockReadOptions& options, Open& open) {
  SessionState& state = first.state();
  TAMSU_ASSIGN_OR_RETURN(std::optional<SampleMetadataBuffers> samples, state.take_sample_table());
  ShareRun run(plan, state.row_count(), options.dtype);
  {
    ShareThreads threads(run);
    for (std::uint32_t share = 1; share < plan.shares; ++share) {
      threads.start(share, [&run, &options, &open, share] {
        run_worker_share(run, options, open, share);
      });
    }
    try {
      run.finish_share(0, read_share(first, run, 0));
    } catch (...) {
      run.fail_share(0, std::current_exception());
    }
    run.wait_for_workers();
  }
  return run.finish(std::move(samples), options.return_variants);
}

}  // namespace tamsu
