/*
 * Gives a thread a queue that merges posted messages, signals and timers, and sleeps in poll while
 * there is nothing to do. Post appends under the lock and writes the eventfd; a signal handler
 * only sets a bit and writes the same eventfd. Peek turns those bits into messages, then looks at
 * the queue and last at the timers, and Wait and Get are built on it. Timers, handlers and signal
 * routes have no lock, since only the owning thread touches them. A process-wide registry finds a
 * queue by thread id.
 */
#include "platform/message_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/program.h"
#include "platform/synchronize.h"

namespace qel::platform {
namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<uint32_t, MessageLoop*> loops;
};

// Never destroyed: threads may still post while the process exits.
Registry& Loops() {
  static Registry& registry = *std::make_unique<Registry>().release();
  return registry;
}

// What the signal handler may touch: lock-free atomics and write(2).
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<int> g_signal_fd{-1};
// Bit n stands for signal n, so a signal that repeats before the queue looks yields one message.
std::atomic<uint64_t> g_pending_signals{0};
std::atomic<MessageLoop*> g_signal_owner{nullptr};

void OnSignal(int signal_number) {
  // The handler may interrupt code that is about to read errno, and write can change it.
  const int saved_errno = errno;
  g_pending_signals.fetch_or(uint64_t{1} << signal_number, std::memory_order_relaxed);
  const int fd = g_signal_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved_errno;
}

[[noreturn]] void Fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

uint32_t GetCurrentThreadId() {
  thread_local const auto id = static_cast<uint32_t>(::gettid());
  return id;
}

bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  Registry& registry = Loops();
  // Held across Post: the destructor needs this lock to unregister, so the queue cannot go away
  // during the call.
  std::lock_guard<std::mutex> guard(registry.lock);
  const auto it = registry.loops.find(thread_id);
  return it != registry.loops.end() && it->second->Post(message, wparam, lparam);
}

MessageLoop::MessageLoop() : thread_id_(GetCurrentThreadId()) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) Fail(errno, "eventfd");
  Registry& registry = Loops();
  std::lock_guard<std::mutex> guard(registry.lock);
  // The destructor does not run when the constructor throws, so the descriptor is closed by hand.
  if (!registry.loops.emplace(thread_id_, this).second) {
    ::close(wake_fd_);
    Fail(EEXIST, "the thread has a message queue already");
  }
}

MessageLoop::~MessageLoop() {
  ReleaseSignals();
  {
    Registry& registry = Loops();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.loops.erase(thread_id_);
  }
  ::close(wake_fd_);
}

bool MessageLoop::Post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() >= kMaxQueued) return false;
    queue_.push_back(TMsg{message, wparam, lparam, GetTickCount()});
  }
  Wake();
  return true;
}

void MessageLoop::PostQuit(int exit_code) {
  std::lock_guard<std::mutex> guard(lock_);
  // A quit request is never refused for a full queue.
  queue_.push_back(TMsg{WM_QUIT, static_cast<uintptr_t>(exit_code), 0, GetTickCount()});
  Wake();
}

void MessageLoop::Wake() {
  const uint64_t one = 1;
  // EAGAIN means the counter is already far from zero: a wake-up is pending anyway.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void MessageLoop::DrainWakeups() {
  uint64_t count = 0;
  while (::read(wake_fd_, &count, sizeof count) == sizeof count) {
  }
}

void MessageLoop::TakePendingSignals() {
  if (g_signal_owner.load(std::memory_order_acquire) != this) return;
  // Read and cleared in one step, so a signal arriving meanwhile is kept for the next look. These
  // messages are queued even when the queue is full.
  const uint64_t pending = g_pending_signals.exchange(0, std::memory_order_acq_rel);
  if (pending == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [number, route] : signals_) {
    if (pending & (uint64_t{1} << number))
      queue_.push_back(TMsg{route.message, route.wparam, 0, GetTickCount()});
  }
}

MessageLoop::Timer* MessageLoop::DueTimer(uint64_t now, uintptr_t& id) {
  Timer* earliest = nullptr;
  for (auto& [timer_id, timer] : timers_) {
    // The strict comparison leaves a tie to the lower id, as the map is in id order.
    if (timer.due <= now && (!earliest || timer.due < earliest->due)) {
      earliest = &timer;
      id = timer_id;
    }
  }
  return earliest;
}

bool MessageLoop::Peek(TMsg& msg, bool remove) {
  TakePendingSignals();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!queue_.empty()) {
      msg = queue_.front();
      if (remove) queue_.pop_front();
      return true;
    }
  }
  const uint64_t now = GetTickCount64();
  uintptr_t id = 0;
  Timer* timer = DueTimer(now, id);
  if (!timer) return false;
  msg = TMsg{WM_TIMER, id, 0, static_cast<uint32_t>(now)};
  // Counted from now, not from the missed time, so a late timer does not fire in a burst: with a
  // period of 100, due at 1000 and taken at 1350, it is next due at 1450.
  if (remove) timer->due = now + timer->elapse_ms;
  return true;
}

// The shorter of the caller's limit and the nearest timer: 500 left and a timer due in 200 give
// 200. Only without a limit and without timers is it -1, which makes poll wait for a wake-up.
int MessageLoop::PollTimeout(int timeout_ms) const {
  int64_t wait = timeout_ms < 0 ? -1 : timeout_ms;
  const uint64_t now = GetTickCount64();
  for (const auto& [id, timer] : timers_) {
    const int64_t until = timer.due > now ? static_cast<int64_t>(timer.due - now) : 0;
    if (wait < 0 || until < wait) wait = until;
  }
  return static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int>::max()));
}

bool MessageLoop::Wait(int timeout_ms) {
  const uint64_t deadline = timeout_ms < 0 ? 0 : GetTickCount64() + timeout_ms;
  for (;;) {
    TMsg ignored;
    if (Peek(ignored, false)) return true;
    int remaining = -1;
    if (timeout_ms >= 0) {
      const uint64_t now = GetTickCount64();
      if (now >= deadline) return false;
      remaining = static_cast<int>(deadline - now);
    }
    pollfd watch{wake_fd_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, PollTimeout(remaining));
    // Drained before the next Peek, not after it: a message posted after that look leaves the
    // eventfd readable, so the next poll returns at once.
    if (ready > 0) DrainWakeups();
    if (ready < 0 && errno != EINTR) Fail(errno, "poll");
  }
}

bool MessageLoop::Get(TMsg& msg) {
  while (!Peek(msg, true)) Wait();
  return msg.message != WM_QUIT;
}

void MessageLoop::Dispatch(const TMsg& msg) {
  // WM_NULL wakes the main thread for procedures other threads hand it.
  if (msg.message == WM_NULL && IsMainThread()) CheckSynchronize();
  // A WM_TIMER whose timer is gone or has no procedure goes on to the handler lookup below.
  if (msg.message == WM_TIMER) {
    const auto timer = timers_.find(msg.wparam);
    if (timer != timers_.end() && timer->second.proc) {
      // A copy: the procedure may kill or reset its own timer.
      const TimerProc proc = timer->second.proc;
      proc(msg.wparam);
      return;
    }
  }
  const auto handler = handlers_.find(msg.message);
  if (handler == handlers_.end()) return;
  // Copied because the handler may replace or remove itself through SetHandler while it runs.
  const Handler call = handler->second;
  call(msg);
}

void MessageLoop::SetHandler(uint32_t message, Handler handler) {
  if (handler)
    handlers_[message] = std::move(handler);
  else
    handlers_.erase(message);
}

uintptr_t MessageLoop::SetTimer(uintptr_t id, uint32_t elapse_ms, TimerProc proc) {
  if (id == 0) {
    while (timers_.count(next_timer_id_) != 0) ++next_timer_id_;
    id = next_timer_id_++;
  }
  timers_[id] = Timer{elapse_ms, GetTickCount64() + elapse_ms, std::move(proc)};
  return id;
}

bool MessageLoop::KillTimer(uintptr_t id) {
  return timers_.erase(id) != 0;
}

void MessageLoop::PostOnSignal(int signal_number, uint32_t message, uintptr_t wparam) {
  if (signal_number < 1 || signal_number > 63) Fail(EINVAL, "signal number");
  MessageLoop* expected = nullptr;
  // A failed exchange puts the present owner into expected, so a queue that already owns the
  // signals may add more.
  if (!g_signal_owner.compare_exchange_strong(expected, this) && expected != this)
    Fail(EBUSY, "another message queue takes the signals");
  g_signal_fd.store(wake_fd_, std::memory_order_release);
  // Only the message changes here; a second sigaction would record OnSignal itself as the previous
  // action.
  if (const auto known = signals_.find(signal_number); known != signals_.end()) {
    known->second.message = message;
    known->second.wparam = wparam;
    return;
  }
  SignalRoute& route = signals_[signal_number];
  route.message = message;
  route.wparam = wparam;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal_number, &action, &route.previous) != 0) {
    const int error = errno;
    signals_.erase(signal_number);
    Fail(error, "sigaction");
  }
}

void MessageLoop::ReleaseSignals() {
  if (g_signal_owner.load(std::memory_order_acquire) != this) return;
  // The old actions come back before the descriptor is withdrawn, and the owner is cleared last,
  // so another queue can claim the signals only once this state is reset. The destructor closes
  // wake_fd_ after this.
  for (auto& [number, route] : signals_) ::sigaction(number, &route.previous, nullptr);
  signals_.clear();
  g_signal_fd.store(-1, std::memory_order_release);
  g_pending_signals.store(0, std::memory_order_release);
  g_signal_owner.store(nullptr, std::memory_order_release);
}

}  // namespace qel::platform
