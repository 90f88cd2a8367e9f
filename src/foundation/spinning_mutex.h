// Mutexes for short critical sections that many threads enter at once (a look-up and a
// count in a shared list): a waiter spins a little before it sleeps, since on a busy
// machine putting a thread to sleep and waking it costs far more than the wait itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace qel {

class TSpinningMutex {
 public:
  TSpinningMutex() {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    ::pthread_mutex_init(&mutex_, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
  }
  ~TSpinningMutex() { ::pthread_mutex_destroy(&mutex_); }
  TSpinningMutex(const TSpinningMutex&) = delete;
  TSpinningMutex& operator=(const TSpinningMutex&) = delete;

  void lock() { ::pthread_mutex_lock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// The same, entered again by the thread that holds it.
class TRecursiveSpinningMutex {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread can have stored its own id: a stale read never equals it.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  TSpinningMutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int32_t depth_ = 0;
};

}  // namespace qel
