// A counting semaphore inside one process with a count fixed at run time, as the
// server's task semaphore is made from the max_tasks setting: waits take one unit within
// a time-out, releases give units back up to the maximum. Closing it ends every wait at
// once (and every later one): the server closes its semaphore when it shuts down, while
// units may still be held and given back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qel::platform {

class LocalSemaphore {
 public:
  // Raises std::invalid_argument unless 0 <= initial <= maximum and maximum > 0.
  LocalSemaphore(int32_t initial, int32_t maximum);
  LocalSemaphore(const LocalSemaphore&) = delete;
  LocalSemaphore& operator=(const LocalSemaphore&) = delete;

  // Takes one unit; false when none came free within the time-out (negative: no limit).
  bool WaitFor(int64_t timeout_ms);
  // Gives units back. False, changing nothing, when that would pass the maximum.
  bool Release(int32_t count = 1);
  int32_t Count() const;
  // Wakes every waiter; from now on WaitFor answers false at once. Releases still count.
  void Close();
  bool Closed() const;
  int32_t Maximum() const { return maximum_; }

 private:
  const int32_t maximum_;
  mutable std::mutex lock_;
  std::condition_variable released_;
  int32_t count_;
  bool closed_ = false;
};

}  // namespace qel::platform
