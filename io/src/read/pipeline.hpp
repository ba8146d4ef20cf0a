// Records decoded on worker threads straight into their rows of one output.
//
// For sources that cannot say where a record starts without reading every byte before
// it (text VCF), a whole read divides as it goes: the caller's thread reads the records
// in order, keeps what must stay in order (the metadata rows, the counters), gives each
// record its output row, and copies the records' bytes into batches that worker
// threads decode into those rows. Nothing is assembled afterwards.
//
// - A few batches (two per worker and one) are used over and over: the caller takes a
//   free one, fills it and submits it; a worker gives it back when read. The batches
//   are the caller's (what a batch holds is the format's); the pipeline hands out
//   their slot numbers.
// - The output may move when it grows, so the caller drains the workers (waits until
//   every batch submitted is read) before growing it. Output that grows geometrically
//   drains a few dozen times in a read.
// - The first failure in batch order answers for the workers: a batch after a failed
//   one is not read, and finish() reports the lowest failed batch's error. The caller's
//   own failure comes after every batch it submitted, so it answers only when no batch
//   failed: the error is the single-threaded read's.
// - A stop asked of the caller's thread (Ctrl-C) stops the workers; every worker is
//   joined before the pipeline is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace tamsu {

// Whole records as bytes (for a format whose records are lines of text).
class RecordBytes {
 public:
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  void add(std::string_view record) {
    bytes_.insert(bytes_.end(), record.begin(), record.end());
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::size_t bytes() const { return bytes_.size(); }
  std::string_view record(std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(bytes_.data() + begin, ends_[k] - begin);
  }

 private:
  std::vector<char> bytes_;
  std::vector<std::size_t> ends_;
};

class RecordPipeline {
 public:
  // Decodes the batch in `slot` on worker `worker` (0 to workers - 1: the index of its
  // own buffers).
  using Work = std::function<Status(std::uint32_t worker, std::size_t slot)>;

  // The batches a pipeline of `workers` uses: slots 0 to slots(workers) - 1.
  static std::size_t slots(std::uint32_t workers) { return 2 * std::size_t{workers} + 1; }

  // Starts the workers; fewer start when threads run out (none at all throws).
  RecordPipeline(std::uint32_t workers, Work work);
  RecordPipeline(const RecordPipeline&) = delete;
  RecordPipeline& operator=(const RecordPipeline&) = delete;
  ~RecordPipeline();

  // The slot of a free batch to fill, waiting while every one is in use and asking the
  // caller's stop poll meanwhile. Nothing when no more batches are wanted: one failed,
  // or the read was stopped.
  std::optional<std::size_t> take_free();
  // Hands a batch taken with take_free to the workers.
  void submit(std::size_t slot);
  // Gives back a batch taken but not submitted.
  void give_back(std::size_t slot);
  // Waits until every batch submitted is read. False when no more batches are wanted.
  bool drain();
  // Drains and joins the workers: the lowest failed batch's error, "read interrupted"
  // after a stop, else ok. An exception a worker threw is rethrown here.
  Status finish();

 private:
  struct Queued {
    std::uint64_t index = 0;
    std::size_t slot = 0;
  };
  class Poll;

  void run_worker(std::uint32_t worker) noexcept;
  void record_outcome(std::uint64_t index, std::size_t slot, Status status,
                      std::exception_ptr thrown);
  bool wanted(std::uint64_t index) const;  // under the lock
  // Waits on `changed_` until `ready` or no more batches are wanted; false for the latter.
  template <class Ready>
  bool wait_until(std::unique_lock<std::mutex>& lock, Ready ready);
  void stop_workers();

  Work work_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> free_;
  std::deque<Queued> queue_;
  std::uint64_t submitted_ = 0;
  std::uint64_t done_ = 0;
  std::optional<std::uint64_t> lowest_failed_;
  std::optional<TamsuError> failure_;
  std::exception_ptr thrown_;
  bool interrupted_ = false;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tamsu
