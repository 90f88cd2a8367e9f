// One guard per folder: two guards of one broker would each end the other's broker as
// one left running. The guard holds an exclusive lock on "qelguard.lock" beside it for as
// long as it runs, and writes its process id there; a second guard finds the lock taken,
// reads who holds it and does not start. The lock goes with the process, also when it is
// killed, and is never handed on to the broker it starts.
#pragma once

#include <sys/types.h>

#include <string>

namespace qel {

inline constexpr char kGuardLockFileName[] = "qelguard.lock";

class TGuardLock {
 public:
  // Tries to take the lock of the file. Raises Exception when the file cannot be opened.
  explicit TGuardLock(const std::string& path);
  ~TGuardLock();
  TGuardLock(const TGuardLock&) = delete;
  TGuardLock& operator=(const TGuardLock&) = delete;

  bool Held() const { return held_; }
  // When not held: the process id the file names (0 when it names none).
  pid_t Holder() const { return holder_; }

 private:
  int handle_ = -1;
  bool held_ = false;
  pid_t holder_ = 0;
};

}  // namespace qel
