/*
 * Gives a cached handle to one thread at a time, and in locked mode to one process at a time
 * through a named mutex. The owner and depth, guarded by the state lock, decide within the
 * process; the named mutex is taken after them and released before they are given up to another
 * thread. Calls to Lock and Unlock must pair up on the same thread, as only the outermost Unlock
 * frees the item.
 */
#include "foundation/cache_item.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/exception.h"
#include "foundation/os_error.h"
#include "platform/named_mutex.h"

namespace qel {

namespace {

const char kNoNameText[] = "A TCacheItem must have a name to be used in locked mode.";
const char kTimeoutText[] =
    "Could not aquire lock in TCacheItem.Lock. Timeout reached (5 mins) or system error.";

}  // namespace

std::string CacheItemMutexName(const std::string& item_name) {
  std::string name = "castelwyne.handcache." + item_name;
  std::replace(name.begin(), name.end(), '\\', '.');
  std::replace(name.begin(), name.end(), ':', '.');
  return name;
}

TCacheItem::TCacheItem(std::string name, bool locked_mode)
    : name_(std::move(name)), locked_mode_(locked_mode) {
  // Without locked mode there is no named mutex, which is why Unlock tests the pointer.
  if (!locked_mode_) return;
  if (name_.empty()) throw Exception(kNoNameText);
  mutex_ = std::make_unique<platform::NamedMutex>(CacheItemMutexName(name_));
  if (!mutex_->Valid()) RaiseLastOSError();
}

TCacheItem::~TCacheItem() {
  // 0 stands for no handle set, so descriptor 0 is not closed.
  if (handle_ > 0) ::close(handle_);
}

void TCacheItem::ReleaseRef(int32_t /*value*/) {
  --use_count_;
}

void TCacheItem::Lock() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock guard(state_);
  if (owner_ == me) {
    ++depth_;
    return;
  }
  if (!locked_mode_) {
    released_.wait(guard, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
    return;
  }
  AcquireNamedMutex(guard);
}

// Takes the in-process ownership first, then the named mutex with what is left of the
// time-out; the state lock is not held while waiting for the other processes.
void TCacheItem::AcquireNamedMutex(std::unique_lock<std::mutex>& guard) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both waits: if the in-process wait takes 120000 of 300000 ms, 180000 are
  // left for the named mutex.
  const auto deadline = Clock::now() + std::chrono::milliseconds(lock_timeout_ms_);
  if (!released_.wait_until(guard, deadline, [this] { return depth_ == 0; })) {
    throw Exception(kTimeoutText);
  }
  // Ownership is claimed before the state lock is let go, so other threads of this process keep
  // waiting on the depth meanwhile.
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  guard.unlock();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative remainder would become a huge time-out as an unsigned number, hence the floor of 0.
  const bool obtained = mutex_->WaitFor(static_cast<uint32_t>(std::max<int64_t>(0, left.count())));
  guard.lock();
  if (obtained) return;
  // Takes back the claim and wakes a waiter, which would otherwise wait for an owner that never
  // got the item.
  owner_ = std::thread::id();
  depth_ = 0;
  released_.notify_one();
  throw Exception(kTimeoutText);
}

bool TCacheItem::Unlock() {
  std::lock_guard guard(state_);
  if (owner_ != std::this_thread::get_id()) return false;
  if (--depth_ > 0) return true;
  if (mutex_) mutex_->Release();
  owner_ = std::thread::id();
  released_.notify_one();
  return true;
}

}  // namespace qel
