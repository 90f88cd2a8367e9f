// One entry of a handle cache: an open operating-system handle under a name, with the
// count of its current users and the lock that gives it to one user at a time. The lock
// is re-entrant for its owning thread; in locked mode it also takes a named mutex, so
// that users in other processes are excluded too. Subclasses open the handle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qel {

namespace platform {
class NamedMutex;
}

class TCacheItem {
 public:
  // In locked mode the name must not be empty; the named mutex is opened here.
  TCacheItem(std::string name, bool locked_mode);
  virtual ~TCacheItem();
  TCacheItem(const TCacheItem&) = delete;
  TCacheItem& operator=(const TCacheItem&) = delete;

  static constexpr uint32_t kLockTimeoutMs = 300000;

  // The handle; never 0 for an item that was made.
  int Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  bool LockedMode() const { return locked_mode_; }

  virtual void AddRef() { ++use_count_; }
  // Value is what the cache's caller gave back with the handle; the base ignores it.
  virtual void ReleaseRef(int32_t value);
  int32_t UseCount() const { return use_count_; }

  // Tick count (milliseconds) of the last give-back.
  uint32_t LastUse() const { return last_use_; }
  void SetLastUse(uint32_t ticks) { last_use_ = ticks; }
  // Marked by a release of all handles while in use: freed by the next idle pass once unused.
  bool ReleasePending() const { return release_pending_; }
  void MarkReleasePending() { release_pending_ = true; }

  // Waits for the item: without limit in-process; in locked mode up to the lock time-out,
  // then raises "Could not aquire lock in TCacheItem.Lock. Timeout reached (5 mins) or
  // system error.".
  void Lock();
  // Gives the item back; false (and nothing done) when the calling thread does not hold it.
  bool Unlock();
  void SetLockTimeout(uint32_t milliseconds) { lock_timeout_ms_ = milliseconds; }

 protected:
  // Takes ownership of an open descriptor, closed with the item.
  void SetHandle(int handle) { handle_ = handle; }

 private:
  void AcquireNamedMutex(std::unique_lock<std::mutex>& guard);

  int handle_ = 0;
  uint32_t last_use_ = 0;
  int32_t use_count_ = 0;
  bool release_pending_ = false;
  std::string name_;
  bool locked_mode_;
  uint32_t lock_timeout_ms_ = kLockTimeoutMs;

  std::mutex state_;
  std::condition_variable released_;
  std::thread::id owner_;
  int depth_ = 0;
  std::unique_ptr<platform::NamedMutex> mutex_;
};

// The named mutex's name for an item: "castelwyne.handcache." and the name with every
// '\' and ':' made '.'.
std::string CacheItemMutexName(const std::string& item_name);

}  // namespace qel
