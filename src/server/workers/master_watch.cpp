// The worker's watch over its master.
#include "server/workers/master_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qel {

TMasterWatch::TMasterWatch(int master)
    : master_(master > 0 ? master : static_cast<int>(::getppid())),
      master_handle_(static_cast<int>(::syscall(SYS_pidfd_open, master_, 0))) {
  thread_ = std::thread([this] { Watch(); });
}

TMasterWatch::~TMasterWatch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  stop_signal_.Raise();
  if (thread_.joinable()) thread_.join();
  if (master_handle_ >= 0) ::close(master_handle_);
}

void TMasterWatch::EndIfMasterEnds(int32_t wait_ms) {
  if (master_handle_ >= 0) {
    pollfd ended{master_handle_, POLLIN, 0};
    ::poll(&ended, 1, wait_ms);
  }
  EndIfMasterGone();
}

void TMasterWatch::Watch() {
  // The first look comes at once: the master may be gone before the watch began.
  EndIfMasterGone();
  if (!WaitForMasterEnd()) EndIfMasterGone();
  std::unique_lock guard(lock_);
  // Without the handles, or once the master ended (the worker is handed to another parent
  // a moment later at most), the parent is looked at every moment.
  do {
    EndIfMasterGone();
  } while (!wake_.wait_for(guard, std::chrono::milliseconds(kIntervalMs),
                           [this] { return stopping_; }));
}

bool TMasterWatch::WaitForMasterEnd() {
  if (master_handle_ < 0 || stop_signal_.Fd() < 0) return false;
  pollfd handles[2] = {{master_handle_, POLLIN, 0}, {stop_signal_.Fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(handles, 2, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void TMasterWatch::EndIfMasterGone() const {
  if (static_cast<int>(::getppid()) == master_) return;
  // Nothing of the process is to be trusted to finish: the call may hold any lock. The
  // database engine frees what a dead process held.
  // The line is made without the heap: "WORKER_MASTER_GONE PID:<id>".
  char line[64] = "WORKER_MASTER_GONE PID:";
  size_t length = std::strlen(line);
  char digits[16];
  size_t count = 0;
  for (auto pid = static_cast<unsigned long>(::getpid()); count == 0 || pid > 0; pid /= 10)
    digits[count++] = static_cast<char>('0' + pid % 10);
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, length);
  ::_exit(kMasterGoneExit);
}

}  // namespace qel
