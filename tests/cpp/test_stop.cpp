/*
 * Tests check_stop. It asks the innermost StopPoll set by a StopPollScope once every
 * kStopCheckInterval calls and turns a yes into an interrupted error.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/stop.hpp"

namespace tamsu {
namespace {

// Says stop from its `stop_at`-th question on; counts the questions.
struct CountingPoll final : StopPoll {
  explicit CountingPoll(int stop_at) : stop_at(stop_at) {}
  // Counts every question, so the stop answer arrives on question stop_at and every one after it.
  bool stop_requested() override { return ++asked >= stop_at; }
  int stop_at;
  int asked = 0;
};

struct Stopped {
  int calls = 0;  // the call that stopped, 0 for none
  std::optional<TamsuError> error;
};

// Returns the 1-based number of the call that failed along with its error, or zero calls when none
// failed.
Stopped call_check_stop(int limit) {
  for (int call = 1; call <= limit; ++call) {
    Status status = check_stop();
    if (!status.ok()) return {call, std::move(status).error()};
  }
  return {};
}

// With the third question answering stop, the stopping call falls after 2 and within 3 intervals
// of calls, wherever in the interval the counter starts.
TEST(StopPoll, IsAskedOnceAnIntervalAndItsStopIsAnInterruption) {
  constexpr int interval = kStopCheckInterval;
  CountingPoll poll(3);
  StopPollScope scope(&poll);
  const Stopped stopped = call_check_stop(10 * interval);
  EXPECT_GT(stopped.calls, 2 * interval);
  EXPECT_LE(stopped.calls, 3 * interval);
  EXPECT_EQ(poll.asked, 3);
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_EQ(stopped.error->kind(), ErrorKind::interrupted);
  EXPECT_EQ(stopped.error->display(), "read interrupted");
}

// The inner scope hides the outer poll. Once it ends, the outer poll is asked once per interval,
// 10 times in 10 intervals.
TEST(StopPoll, ScopesNestAndWithoutOneNothingStops) {
  EXPECT_EQ(call_check_stop(1000).calls, 0);
  CountingPoll outer(1000);
  StopPollScope outer_scope(&outer);
  {
    CountingPoll inner(1);
    StopPollScope inner_scope(&inner);
    EXPECT_GT(call_check_stop(100).calls, 0);
    EXPECT_EQ(outer.asked, 0);
  }
  EXPECT_EQ(call_check_stop(10 * kStopCheckInterval).calls, 0);
  EXPECT_EQ(outer.asked, 10);
}

}  // namespace
}  // namespace tamsu
