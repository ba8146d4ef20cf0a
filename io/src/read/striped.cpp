/*
 * Passes read-ahead blocks from worker stripes to the caller, one slot per stripe under one mutex
 * and condition variable: a worker waits for room and puts, the caller takes and so frees the
 * slot, and stop wakes every waiter.
 */
#include "io/read/striped.hpp"

namespace tamsu {

bool StripeSlots::wait_for_room(std::uint32_t stripe) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || !slots_[stripe].block; });
  return !stopped_;
}

void StripeSlots::put(std::uint32_t stripe, BlockResult block) {
  {
    std::lock_guard lock(mutex_);
    slots_[stripe].block = std::move(block);
  }
  changed_.notify_all();
}

void StripeSlots::put_thrown(std::uint32_t stripe, std::exception_ptr thrown) {
  {
    std::lock_guard lock(mutex_);
    slots_[stripe].thrown = std::move(thrown);
  }
  changed_.notify_all();
}

BlockResult StripeSlots::take(std::uint32_t stripe) {
  std::unique_lock lock(mutex_);
  while (true) {
    Slot& slot = slots_[stripe];
    // An exception in the slot is rethrown before any block there is looked at.
    if (slot.thrown) std::rethrow_exception(std::exchange(slot.thrown, nullptr));
    if (slot.block) {
      BlockResult block = std::move(*slot.block);
      slot.block.reset();
      // Unlocked before notifying, so the woken worker can refill the slot at once.
      lock.unlock();
      changed_.notify_all();
      return block;
    }
    if (wait_or_stop(lock, changed_)) return TamsuError::interrupted();
  }
}

void StripeSlots::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool StripeSlots::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace tamsu
