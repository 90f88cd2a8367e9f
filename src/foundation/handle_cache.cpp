/*
 * Lends named items to one user at a time and erases them once idle. GetHandle finds or makes the
 * item under lock_, counts the caller in, then waits for the item outside that lock; ReleaseHandle
 * undoes both and may erase the item. IdlePass erases unused items, called by ReleaseAll or by the
 * Releaser thread, which SetReleaseInterval starts, retunes and stops under releaser_lock_.
 */
#include "foundation/handle_cache.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "foundation/ansi_case.h"
#include "platform/debug_output.h"
#include "platform/program.h"

namespace qel {

bool THandleCache::CaseLess::operator()(const std::string& a, const std::string& b) const {
  // The unsigned casts make bytes above 127 sort after ASCII whether or not char is signed.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(AnsiUpperChar(x)) <
           static_cast<unsigned char>(AnsiUpperChar(y));
  });
}

// The background thread that runs an idle pass every release interval until stopped.
class THandleCache::Releaser {
 public:
  Releaser(THandleCache& cache, int32_t interval)
      : cache_(cache), interval_(interval), thread_([this] { Run(); }) {}
  ~Releaser() {
    {
      // Setting the flag under state_ keeps Run from missing the wake-up between testing stop_ and
      // going to sleep.
      std::lock_guard guard(state_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  void SetInterval(int32_t interval) {
    std::lock_guard guard(state_);
    // Does not wake the thread: a wait in progress runs out its old interval. After a change from
    // 60000 to 1000 the next pass may still be 60 seconds away.
    interval_ = interval;
  }

 private:
  void Run() {
    std::unique_lock guard(state_);
    while (!stop_) {
      wake_.wait_for(guard, std::chrono::milliseconds(interval_), [this] { return stop_; });
      if (stop_) break;
      // Released during the pass so that SetInterval and the destructor need not wait for the
      // cache's work to set their values.
      guard.unlock();
      cache_.IdlePass(false);
      guard.lock();
    }
  }

  THandleCache& cache_;
  std::mutex state_;
  std::condition_variable wake_;
  int32_t interval_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

THandleCache::THandleCache(ItemFactory item_class, bool locked_mode)
    : item_class_(std::move(item_class)), locked_mode_(locked_mode) {}

THandleCache::~THandleCache() {
  bool had_releaser = false;
  {
    std::lock_guard control(releaser_lock_);
    had_releaser = releaser_ != nullptr;
  }
  if (had_releaser) platform::OutputDebugText("Waiting for Releaser");
  // The thread must be joined before lock_ is taken, since a pass still running needs lock_ to
  // finish.
  StopReleaser();
  if (had_releaser) platform::OutputDebugText("Waiting for Releaser - DONE");
  std::lock_guard guard(lock_);
  items_.clear();
}

std::unique_ptr<TCacheItem> THandleCache::CreateItem(const std::string& name) {
  return item_class_(name, false);
}

int THandleCache::GetHandle(const std::string& name) {
  TCacheItem* item = nullptr;
  int handle = 0;
  {
    std::lock_guard guard(lock_);
    auto found = items_.find(name);
    if (found == items_.end()) {
      std::unique_ptr<TCacheItem> made;
      try {
        made = CreateItem(name);
      } catch (...) {
        return 0;
      }
      // Nothing has been stored yet, so a failed creation leaves no entry and the next call tries
      // again.
      if (!made) return 0;
      found = items_.emplace(name, std::move(made)).first;
    }
    item = found->second.get();
    // Counted in before lock_ is dropped: passes skip items in use, so the pointer stays valid
    // while Lock waits below.
    item->AddRef();
    handle = item->Handle();
  }
  try {
    item->Lock();
  } catch (...) {
    std::lock_guard guard(lock_);
    item->ReleaseRef(0);  // the wait failed: the caller is no user of it
    throw;
  }
  return handle;
}

void THandleCache::ReleaseHandle(const std::string& name, int32_t value, bool free_now) {
  std::lock_guard guard(lock_);
  const auto found = items_.find(name);
  if (found == items_.end()) return;
  TCacheItem& item = *found->second;
  if (!item.Unlock()) return;
  item.SetLastUse(platform::GetTickCount());
  item.ReleaseRef(value);
  // Users waiting in GetHandle are already counted, so an item they wait for is not erased here.
  if (item.UseCount() <= 0 && (free_now || idle_time_ == 0)) items_.erase(found);
}

void THandleCache::ReleaseAll() {
  IdlePass(true);
}

void THandleCache::IdlePass(bool all) {
  std::lock_guard guard(lock_);
  const uint32_t now = platform::GetTickCount();
  for (auto it = items_.begin(); it != items_.end();) {
    TCacheItem& item = *it->second;
    if (item.UseCount() > 0) {
      if (all) {
        item.SetLastUse(0);
        item.MarkReleasePending();
      }
      ++it;
      continue;
    }
    // The negative case is tested first because -1 cast to unsigned would be 4294967295, a nearly
    // endless idle time. With 60000, an item unused for exactly 60000 ms stays and one at 60001
    // goes.
    const bool idle = idle_time_ < 0 || now - item.LastUse() > static_cast<uint32_t>(idle_time_);
    it = (idle || all || item.ReleasePending()) ? items_.erase(it) : std::next(it);
  }
}

void THandleCache::SetIdleTime(int32_t milliseconds) {
  std::lock_guard guard(lock_);
  idle_time_ = milliseconds;
}

int32_t THandleCache::IdleTime() const {
  std::lock_guard guard(lock_);
  return idle_time_;
}

void THandleCache::SetReleaseInterval(int32_t milliseconds) {
  std::lock_guard control(releaser_lock_);
  release_interval_ = std::max(milliseconds, 0);
  if (release_interval_ == 0) {
    releaser_.reset();
  } else if (releaser_) {
    releaser_->SetInterval(release_interval_);
  } else {
    releaser_ = std::make_unique<Releaser>(*this, release_interval_);
  }
}

int32_t THandleCache::ReleaseInterval() const {
  std::lock_guard control(releaser_lock_);
  return release_interval_;
}

void THandleCache::StopReleaser() {
  std::lock_guard control(releaser_lock_);
  releaser_.reset();
}

std::size_t THandleCache::Count() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

}  // namespace qel
