// A mutex for short critical sections that many threads enter at once (a look-up and a
// count in a shared list): a waiter spins a little before it sleeps, since on a busy
// machine putting a thread to sleep and waking it costs far more than the wait itself.
#pragma once

#include <pthread.h>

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

}  // namespace qel
