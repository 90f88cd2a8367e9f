/*
 * Counts free units under a mutex; WaitFor sleeps on a condition variable until a unit is free or
 * the semaphore is closed.
 */
#include "platform/local_semaphore.h"

#include <chrono>
#include <stdexcept>

namespace qel::platform {

LocalSemaphore::LocalSemaphore(int32_t initial, int32_t maximum)
    : maximum_(maximum), count_(initial) {
  if (maximum <= 0 || initial < 0 || initial > maximum)
    throw std::invalid_argument("semaphore count out of range");
}

bool LocalSemaphore::WaitFor(int64_t timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto available = [this] { return count_ > 0 || closed_; };
  if (timeout_ms < 0)
    released_.wait(guard, available);
  else if (!released_.wait_for(guard, std::chrono::milliseconds(timeout_ms), available))
    return false;
  // Closing wins over free units, so none is taken after Close.
  if (closed_) return false;
  --count_;
  return true;
}

bool LocalSemaphore::Release(int32_t count) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Subtracting avoids the overflow that count_ + count could have: with maximum 5 and count_ 3,
    // releasing 3 is refused because 3 > 2.
    if (count <= 0 || count > maximum_ - count_) return false;
    count_ += count;
  }
  released_.notify_all();
  return true;
}

void LocalSemaphore::Close() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
  }
  released_.notify_all();
}

bool LocalSemaphore::Closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

int32_t LocalSemaphore::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

}  // namespace qel::platform
