/*
 * Keeps the event as a flag under a mutex, with a condition variable to wake the threads in
 * WaitFor.
 */
#include "platform/local_event.h"

#include <chrono>

namespace qel::platform {

void LocalEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    signalled_ = true;
  }
  if (manual_reset_)
    changed_.notify_all();
  else
    changed_.notify_one();
}

void LocalEvent::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  signalled_ = false;
}

bool LocalEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(lock_);
  return signalled_;
}

bool LocalEvent::WaitFor(int64_t timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto ready = [this] { return signalled_; };
  if (timeout_ms < 0)
    changed_.wait(guard, ready);
  else if (!changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready))
    return false;
  // Cleared under the lock that saw it set, so no second waiter can take the same signal.
  if (!manual_reset_) signalled_ = false;
  return true;
}

}  // namespace qel::platform
