// A signal that a waiting thread polls beside its own descriptor: once raised, it reads as
// ready for good, so the wait under way and every later one end at once.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qel {

class TCancelSignal {
 public:
  TCancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TCancelSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  TCancelSignal(const TCancelSignal&) = delete;
  TCancelSignal& operator=(const TCancelSignal&) = delete;

  // The descriptor to poll for POLLIN (-1 when it could not be made: poll skips it).
  int Fd() const { return fd_; }
  void Raise() {
    // The counter stays above zero: nothing reads it back.
    const uint64_t one = 1;
    if (fd_ < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace qel
