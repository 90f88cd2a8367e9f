/*
 * Waits on many descriptors through one epoll set, which also holds an eventfd registered under
 * kWakeToken. Watch adds a level-triggered registration that reports as long as input waits;
 * ArmOnce makes one that falls silent after a report until it is armed again. Wait turns the
 * kernel's events into tokens with a failure flag. Descriptors passed in stay the caller's: the
 * destructor closes only the epoll and wake descriptors.
 */
#include "platform/event_select.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace qel::platform {
namespace {

// Bounds one Wait; descriptors beyond it stay ready for the next call.
constexpr int kMaxReports = 64;

// Must directly follow the system call, before something else changes errno.
int ErrnoOf(int result) {
  return result == 0 ? 0 : errno;
}

}  // namespace

TEventSelect::TEventSelect() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(epoll_fd_);
    throw std::system_error(error, std::system_category(), "eventfd");
  }
  const int error = Watch(wake_fd_, kWakeToken);
  if (error != 0) {
    ::close(wake_fd_);
    ::close(epoll_fd_);
    throw std::system_error(error, std::system_category(), "epoll_ctl");
  }
}

TEventSelect::~TEventSelect() {
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

int TEventSelect::Watch(int fd, uint64_t token) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = token;
  return ErrnoOf(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev));
}

int TEventSelect::ArmOnce(int fd, uint64_t token) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = token;
  // A disarmed one-shot registration stays in the set: re-arm it, or add it the first time.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
  if (errno != ENOENT) return errno;
  return ErrnoOf(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev));
}

int TEventSelect::Forget(int fd) {
  // A descriptor that is not in the set counts as forgotten, so a repeated call succeeds.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT) return 0;
  return errno;
}

void TEventSelect::Wake() {
  const uint64_t one = 1;
  // A full counter already means "set"; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool TEventSelect::Wait(std::vector<TSelectReport>& reports, int timeout_ms) {
  reports.clear();
  std::array<epoll_event, kMaxReports> events{};
  const int n = ::epoll_wait(epoll_fd_, events.data(), kMaxReports, timeout_ms);
  // A signal returns true with no reports, just as a timeout does.
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[static_cast<size_t>(i)];
    // Wake calls made before this read add up in the counter and give one report.
    if (ev.data.u64 == kWakeToken) {
      uint64_t count = 0;
      // Reading resets the event (auto-reset); an empty counter is fine.
      [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }
    reports.push_back({ev.data.u64, (ev.events & EPOLLERR) != 0});
  }
  return true;
}

}  // namespace qel::platform
