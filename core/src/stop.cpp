/*
 * Keeps the installed poll, a call counter and the progress counter in thread-local slots, so each
 * thread's read sees only what was installed on that thread; the scopes save the previous slot and
 * restore it.
 */
#include "core/stop.hpp"

#include <chrono>

namespace tamsu {

namespace {

thread_local StopPoll* t_poll = nullptr;
thread_local std::uint32_t t_calls = 0;
thread_local ProgressCounter* t_progress = nullptr;

}  // namespace

StopPollScope::StopPollScope(StopPoll* poll) noexcept : previous_(t_poll) { t_poll = poll; }

StopPollScope::~StopPollScope() { t_poll = previous_; }

ProgressScope::ProgressScope(ProgressCounter* counter) noexcept : previous_(t_progress) {
  t_progress = counter;
}

ProgressScope::~ProgressScope() { t_progress = previous_; }

ProgressCounter* installed_progress() noexcept { return t_progress; }

bool stop_requested_now() { return t_poll != nullptr && t_poll->stop_requested(); }

bool wait_or_stop(std::unique_lock<std::mutex>& lock, std::condition_variable& changed) {
  changed.wait_for(lock, std::chrono::milliseconds(20));
  lock.unlock();
  const bool stop = stop_requested_now();
  lock.lock();
  return stop;
}

Status check_stop() {
  // The counter is per thread and shared by all of that thread's polls: the poll is asked on calls
  // 16, 32, 48 and so on.
  if (t_poll == nullptr || ++t_calls % kStopCheckInterval != 0) return ok_status();
  if (!t_poll->stop_requested()) return ok_status();
  return TamsuError::interrupted();
}

}  // namespace tamsu
