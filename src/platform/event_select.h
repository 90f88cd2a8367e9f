// Readiness of many sockets, waited for by one thread: our stand-in for Winsock's event
// selection and for the zero-byte overlapped read that lets an idle connection wait
// without a thread of its own. A listening socket is watched for good; a connection is
// armed for one report at a time, and after its report it stays quiet until armed
// again. A wake event lets any thread interrupt the wait.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::platform {

struct TSelectReport {
  uint64_t token = 0;
  bool failed = false;  // an error or a reset; otherwise data or an orderly close waits
};

class TEventSelect {
 public:
  // The token that Wait reports for the wake event.
  static constexpr uint64_t kWakeToken = UINT64_MAX;

  // Raises std::system_error when the kernel objects cannot be made.
  TEventSelect();
  ~TEventSelect();
  TEventSelect(const TEventSelect&) = delete;
  TEventSelect& operator=(const TEventSelect&) = delete;

  // Each returns 0 or the errno of the failure.
  int Watch(int fd, uint64_t token);
  int ArmOnce(int fd, uint64_t token);
  int Forget(int fd);

  // Sets the wake event; the next (or current) Wait reports it once.
  void Wake();

  // Waits up to timeout_ms (-1: no limit) and replaces reports with what became ready.
  // Returns false when the wait failed for another reason than a signal.
  bool Wait(std::vector<TSelectReport>& reports, int timeout_ms);

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace qel::platform
