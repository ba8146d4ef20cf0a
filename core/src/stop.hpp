// Stopping a long read from outside it: the caller installs a poll for the thread that
// runs the read, and the record walk asks it every few records. With no poll installed
// a read never stops early.
#pragma once

#include <cstdint>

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

// Asks the installed poll now (false with none): for a caller that waits rather than
// walks, such as a read waiting on its worker threads.
bool stop_requested_now();

// The "read interrupted" error once the installed poll says stop; otherwise ok. Costs a
// thread-local counter on most calls.
Status check_stop();

}  // namespace tamsu
