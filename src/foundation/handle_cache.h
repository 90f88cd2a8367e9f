// Keeps named handles open for reuse. Opening a file is costly and some files are used
// again and again by many threads, so a user asks the cache for the handle of a name,
// holds it alone until it gives it back, and the cache closes handles that nobody has
// used for the idle time: at once when the idle time is 0, or from an optional
// background releaser that looks every release interval.
//
// Lock order: the releaser's control lock, the cache's lock, then an item's state lock;
// nobody waits for an item while holding the cache's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/cache_item.h"

namespace qel {

class THandleCache {
 public:
  // Makes the item of a name (it raises when the handle cannot be opened).
  using ItemFactory =
      std::function<std::unique_ptr<TCacheItem>(const std::string& name, bool locked_mode)>;

  static constexpr int32_t kDefaultIdleTime = 60000;

  // Empty cache, idle time 60000, no releaser. The locked-mode flag is kept but not
  // passed to the items (CreateItem makes them in-process).
  THandleCache(ItemFactory item_class, bool locked_mode = false);
  virtual ~THandleCache();
  THandleCache(const THandleCache&) = delete;
  THandleCache& operator=(const THandleCache&) = delete;

  // The handle of the name, held by the caller until ReleaseHandle; waits while another
  // user holds it. 0 when the item cannot be made.
  int GetHandle(const std::string& name);
  // Gives the name's handle back; frees it when nobody else uses it and free_now is set
  // or the idle time is 0. Unknown names and callers that do not hold it are ignored.
  void ReleaseHandle(const std::string& name, int32_t value = 0, bool free_now = false);
  // Frees every item not in use; items in use are freed by the first idle pass after
  // their last user gives them back.
  void ReleaseAll();

  void SetIdleTime(int32_t milliseconds);
  int32_t IdleTime() const;
  // Not 0: starts the releaser or changes its interval. 0 or below: stops it.
  void SetReleaseInterval(int32_t milliseconds);
  int32_t ReleaseInterval() const;

  bool LockedMode() const { return locked_mode_; }
  // Number of items held, in use or not.
  std::size_t Count() const;

  // One pass of the releaser: frees unused items idle longer than the idle time (every
  // unused one when the idle time is negative or all is set).
  void IdlePass(bool all);

 protected:
  virtual std::unique_ptr<TCacheItem> CreateItem(const std::string& name);

 private:
  class Releaser;
  struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  void StopReleaser();

  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<TCacheItem>, CaseLess> items_;
  int32_t idle_time_ = kDefaultIdleTime;
  int32_t release_interval_ = 0;
  ItemFactory item_class_;
  bool locked_mode_;
  // Separate from lock_: the releaser takes lock_ in its passes, so it must never be
  // stopped and joined under lock_.
  mutable std::mutex releaser_lock_;
  std::unique_ptr<Releaser> releaser_;
};

}  // namespace qel
