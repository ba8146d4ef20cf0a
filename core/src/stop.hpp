// Stopping a long read from outside it: the caller installs a poll for the thread that
// runs the read, and the record walk asks it every few records. With no poll installed
// a read never stops early.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/error.hpp"

namespace tamsu {

class StopPoll {
 public:
  virtual ~StopPoll() = default;
  // Whether the read is to stop now. Called often: a poll that does real work (such as
  // taking a lock) decides itself how seldom to do it.
  virtual bool stop_requested() = 0;
};

// Installs `poll` for the current thread for the scope's life; the previous poll comes
// back at its end, so scopes nest.
class StopPollScope {
 public:
  explicit StopPollScope(StopPoll* poll) noexcept;
  StopPollScope(const StopPollScope&) = delete;
  StopPollScope& operator=(const StopPollScope&) = delete;
  ~StopPollScope();

 private:
  StopPoll* previous_;
};

// How many calls of check_stop pass between two questions to the poll: few enough that a
// walk over records of a million samples still asks several times a second.
inline constexpr std::uint32_t kStopCheckInterval = 16;

// The "read interrupted" error once the installed poll says stop; otherwise ok. Costs a
// thread-local counter on most calls.
Status check_stop();

// Asks the installed poll now (false with none): for a caller that waits rather than
// walks, such as a read waiting on its worker threads.
bool stop_requested_now();

// For a caller waiting on other threads under `lock`: waits on `changed` for at most
// 20 ms, then asks the installed poll with the lock released (a poll may take the
// interpreter lock, never while holding ours). True when the read is to stop; the lock
// is held again either way.
bool wait_or_stop(std::unique_lock<std::mutex>& lock, std::condition_variable& changed);

// Rows a loop writing a fresh output does between two calls of check_stop: the first
// columns written into a sample-major output touch every page of it, which can take
// seconds, and the poll is then still asked every few MiB.
inline constexpr std::uint64_t kRowsBetweenStopChecks = 64;

// check_stop() on every kRowsBetweenStopChecks-th row of such a loop; ok on the others.
inline Status check_stop_at_row(std::uint64_t row) {
  return row % kRowsBetweenStopChecks == kRowsBetweenStopChecks - 1 ? check_stop() : ok_status();
}

// The records a read has visited so far, for a caller that shows its progress: the
// caller installs a counter for the thread that runs the read, the walk over records
// adds each record it reaches, and a divided read's threads add to the caller's counter.
// With no counter installed nothing is counted.
using ProgressCounter = std::atomic<std::uint64_t>;

class ProgressScope {
 public:
  explicit ProgressScope(ProgressCounter* counter) noexcept;
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  ~ProgressScope();

 private:
  ProgressCounter* previous_;
};

// The counter installed for the current thread, or null.
ProgressCounter* installed_progress() noexcept;

// Adds `records` to the installed counter, if any.
inline void count_records_visited(std::uint64_t records = 1) noexcept {
  if (ProgressCounter* counter = installed_progress()) {
    counter->fetch_add(records, std::memory_order_relaxed);
  }
}

}  // namespace tamsu
