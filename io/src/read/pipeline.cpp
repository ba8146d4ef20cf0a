/*
 * Runs a fixed pool of worker threads that decode batches filled by the caller, each batch named
 * by a slot and ranked by its submission index. All shared state sits under one mutex with one
 * condition variable. The caller takes free slots, submits them to the queue, and drains or
 * finishes. Workers pop the queue, run the work unless their poll says stop, and record the
 * outcome, returning the slot. The lowest failed index and the interrupted flag together decide
 * which batches are still wanted.
 */
#include "io/read/pipeline.hpp"

#include <utility>

#include "core/stop.hpp"

namespace tamsu {

// A worker's stop poll: the read was stopped, or a batch before the one it reads failed.
class RecordPipeline::Poll final : public StopPoll {
 public:
  Poll(const RecordPipeline& pipeline, std::uint64_t index) : pipeline_(pipeline), index_(index) {}
  bool stop_requested() override {
    std::lock_guard lock(pipeline_.mutex_);
    return !pipeline_.wanted(index_);
  }

 private:
  const RecordPipeline& pipeline_;
  std::uint64_t index_;
};

RecordPipeline::RecordPipeline(std::uint32_t workers, Work work)
    : work_(std::move(work)) {
  // Pushed in reverse so that take_free, which pops the back, hands out slot 0 first. For example,
  // 2 workers push slots 4 down to 0.
  for (std::size_t slot = slots(workers); slot-- > 0;) free_.push_back(slot);
  for (std::uint32_t k = 0; k < workers; ++k) {
    try {
      // Threads start only after free_ and work_ are set, because a thread may read them at once.
      workers_.emplace_back([this, k] { run_worker(k); });
    } catch (...) {
      // Fewer workers read the same batches.
      if (workers_.empty()) throw;
      break;
    }
  }
}

RecordPipeline::~RecordPipeline() {
  {
    // Left before finish() (the caller failed): the batches queued are not wanted.
    std::lock_guard lock(mutex_);
    // Makes every queued batch unwanted, so the workers skip its work before being joined.
    interrupted_ = true;
  }
  stop_workers();
}

bool RecordPipeline::wanted(std::uint64_t index) const {
  // The failed batch itself stays wanted; only the batches after it are cut off.
  return !interrupted_ && !(lowest_failed_ && *lowest_failed_ < index);
}

template <class Ready>
bool RecordPipeline::wait_until(std::unique_lock<std::mutex>& lock, Ready ready) {
  // Asking about submitted_ means any recorded failure stops the caller, since every failed index
  // lies below it.
  while (wanted(submitted_) && !ready()) {
    // A stop seen here marks the whole pipeline interrupted.
    if (wait_or_stop(lock, changed_)) interrupted_ = true;
  }
  return wanted(submitted_);
}

std::optional<std::size_t> RecordPipeline::take_free() {
  std::unique_lock lock(mutex_);
  if (!wait_until(lock, [&] { return !free_.empty(); })) return std::nullopt;
  const std::size_t slot = free_.back();
  free_.pop_back();
  return slot;
}

void RecordPipeline::submit(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    // Indices follow submission order, and that order ranks failures.
    queue_.push_back(Queued{submitted_++, slot});
  }
  changed_.notify_all();
}

void RecordPipeline::give_back(std::size_t slot) {
  std::lock_guard lock(mutex_);
  free_.push_back(slot);
}

bool RecordPipeline::drain() {
  std::unique_lock lock(mutex_);
  return wait_until(lock, [&] { return done_ == submitted_; });
}

void RecordPipeline::run_worker(std::uint32_t worker) noexcept {
  while (true) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Only an empty queue ends a worker, so batches queued before the close are still taken and
      // counted as done.
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
    }
    Status status = ok_status();
    std::exception_ptr thrown;
    try {
      Poll poll(*this, next.index);
      StopPollScope scope(&poll);
      // A skipped batch keeps an ok status and is recorded like one that was read.
      if (!poll.stop_requested()) status = work_(worker, next.slot);
    } catch (...) {
      thrown = std::current_exception();
    }
    record_outcome(next.index, next.slot, std::move(status), thrown);
  }
}

void RecordPipeline::record_outcome(std::uint64_t index, std::size_t slot, Status status,
                                    std::exception_ptr thrown) {
  {
    std::lock_guard lock(mutex_);
    const bool failed = thrown || !status.ok();
    // A batch stopped because one before it failed reports that one's error, not its own.
    if (failed && wanted(index) && (!lowest_failed_ || index < *lowest_failed_)) {
      lowest_failed_ = index;
      failure_.reset();
      if (!status.ok()) failure_.emplace(std::move(status).error());
      // The error and the exception are replaced together, so both describe the same batch.
      thrown_ = thrown;
    }
    free_.push_back(slot);
    // Counted even when the batch failed or was skipped, so the waits on done_ can end.
    ++done_;
  }
  changed_.notify_all();
}

void RecordPipeline::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // Cleared so that the destructor's call after finish joins nothing.
  workers_.clear();
}

Status RecordPipeline::finish() {
  {
    std::unique_lock lock(mutex_);
    while (done_ < submitted_) {
      // A stop does not end this wait; it only makes the remaining batches skip their work.
      if (wait_or_stop(lock, changed_)) interrupted_ = true;
    }
  }
  stop_workers();
  // An exception takes precedence over an error status, which takes precedence over a stop.
  if (thrown_) std::rethrow_exception(thrown_);
  if (failure_) return std::move(*failure_);
  if (interrupted_) return TamsuError::interrupted();
  return ok_status();
}

}  // namespace tamsu
