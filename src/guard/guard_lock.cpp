#include "guard/guard_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/exception.h"

namespace qel {

TGuardLock::TGuardLock(const std::string& path) {
  handle_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat status {};
  if (handle_ >= 0 && (::fstat(handle_, &status) != 0 || !S_ISREG(status.st_mode))) {
    ::close(handle_);
    handle_ = -1;
    errno = EINVAL;
  }
  if (handle_ < 0) throw Exception("Cannot open " + path + ": " + std::strerror(errno));
  while (::flock(handle_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    char text[32] = {};
    const ssize_t read = ::pread(handle_, text, sizeof text - 1, 0);
    holder_ = read > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
    return;
  }
  held_ = true;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(handle_, 0) == 0) (void)!::pwrite(handle_, pid.data(), pid.size(), 0);
}

// The file stays: removing it would let a third guard lock a new file of the same name
// while a second one still waits on the old one.
TGuardLock::~TGuardLock() {
  if (handle_ < 0) return;
  if (held_) (void)!::ftruncate(handle_, 0);
  ::close(handle_);
}

}  // namespace qel
