// A mutex shared by name between processes of one user, with bounded waits and the
// detection of an owner that ended without releasing it. It is an flock on a file in the
// runtime folder (created with the attributes of named objects), so the operating system frees it when its owner dies;
// threads of one process that share the object exclude each other through a local mutex
// taken first. Not recursive: the owning thread must not wait for it again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/security_attributes.h"

namespace qel::platform {

class NamedMutex {
 public:
  // Opens or creates the mutex, not owned, with these attributes (CreateSecurityAttributes
  // when none are given). Never raises: Valid() is false when the object could not be
  // created, and every wait then fails.
  explicit NamedMutex(std::string name, const TSecurityAttributes* attributes = nullptr);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool Valid() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }

  // Waits up to the time-out. True when the mutex was obtained, also when its previous
  // owner ended without releasing it (Abandoned() then tells); false on time-out or failure.
  bool WaitFor(uint32_t milliseconds);
  // Waits without limit; raises std::system_error when the wait fails.
  void Acquire();
  void Release();

  // Whether the last successful wait found the mutex abandoned by a dead owner.
  bool Abandoned() const { return abandoned_; }

 private:
  bool ReopenAfterFork();
  void MarkOwned();

  std::string name_;
  std::string path_;
  mode_t mode_;
  int fd_ = -1;
  pid_t pid_ = 0;
  std::timed_mutex local_;
  bool owned_ = false;
  bool abandoned_ = false;
};

}  // namespace qel::platform
