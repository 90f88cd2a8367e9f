#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/runtime_folder.h"

// The file's first four bytes hold the owner's process id (little-endian) while the mutex
// is held and zero otherwise; finding a non-zero id on taking the lock means the previous
// owner ended while holding it.

namespace qel::platform {
namespace {

using Clock = std::chrono::steady_clock;

int OpenLockFile(const std::string& path, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int TryLock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// flock has no time-out: poll with a growing pause, never past the deadline.
bool LockUntil(int fd, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const int error = TryLock(fd);
    if (error == 0) return true;
    if (error != EWOULDBLOCK) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

void WriteOwner(int fd, uint32_t pid) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(pid),
                                  static_cast<unsigned char>(pid >> 8),
                                  static_cast<unsigned char>(pid >> 16),
                                  static_cast<unsigned char>(pid >> 24)};
  [[maybe_unused]] const ssize_t n = ::pwrite(fd, bytes, sizeof bytes, 0);
}

uint32_t ReadOwner(int fd) {
  unsigned char bytes[4] = {};
  if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return 0;
  return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
         (uint32_t{bytes[3]} << 24);
}

}  // namespace

NamedMutex::NamedMutex(std::string name, const TSecurityAttributes* attributes)
    : name_(std::move(name)), mode_(ObjectMode(attributes)), pid_(::getpid()) {
  try {
    path_ = RuntimeFolder::ObjectPath(name_, "mutex");
  } catch (const std::system_error&) {
    return;
  }
  fd_ = OpenLockFile(path_, mode_);
}

NamedMutex::~NamedMutex() {
  if (owned_) Release();
  if (fd_ >= 0) ::close(fd_);
}

// A child made by fork shares the parent's open file, and with it the parent's lock: it
// needs a file of its own to be excluded from its parent.
bool NamedMutex::ReopenAfterFork() {
  if (pid_ == ::getpid()) return fd_ >= 0;
  if (fd_ >= 0) ::close(fd_);
  pid_ = ::getpid();
  owned_ = false;
  fd_ = path_.empty() ? -1 : OpenLockFile(path_, mode_);
  return fd_ >= 0;
}

void NamedMutex::MarkOwned() {
  abandoned_ = ReadOwner(fd_) != 0;
  WriteOwner(fd_, static_cast<uint32_t>(pid_));
  owned_ = true;
}

bool NamedMutex::WaitFor(uint32_t milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  if (!local_.try_lock_until(deadline)) return false;
  if (!ReopenAfterFork() || !LockUntil(fd_, deadline)) {
    local_.unlock();
    return false;
  }
  MarkOwned();
  return true;
}

void NamedMutex::Acquire() {
  local_.lock();
  if (!ReopenAfterFork()) {
    local_.unlock();
    throw std::system_error(EBADF, std::generic_category(), "named mutex " + name_);
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    local_.unlock();
    throw std::system_error(error, std::generic_category(), "named mutex " + name_);
  }
  MarkOwned();
}

void NamedMutex::Release() {
  if (!owned_) return;
  owned_ = false;
  WriteOwner(fd_, 0);
  ::flock(fd_, LOCK_UN);
  local_.unlock();
}

}  // namespace qel::platform
