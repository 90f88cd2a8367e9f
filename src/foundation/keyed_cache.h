// Pools of expensive objects. TCache is a bounded pool of interchangeable objects
// (node children of the JavaScript bridge, loaded models): a caller takes one, uses it
// alone and gives it back. Acquire hands out the most recently returned idle object, or
// a new one from the factory while the pool holds fewer than its capacity; otherwise the
// caller waits, first come first served, for one to come back. A thread that already
// holds every object of the pool (a call that nests into itself) gets a new one at once
// instead of waiting for itself; the pool shrinks back to its capacity as objects return.
// Every wait is bounded: a caller still waiting after the wait limit gets
// ECacheWaitTimeout. TKeyedCache keeps one such pool per key (one client per server
// address ...), its objects made by the subclass for the key.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(ECacheWaitTimeout, Exception);

// One pooled object and who holds it.
template <typename T>
struct TCacheBucket {
  std::string key;
  bool idle = false;
  std::thread::id owner{};  // none while idle
  std::unique_ptr<T> object;
};

// Counts since the pool was made, for diagnostics.
struct TCacheStatistics {
  int64_t acquisitions = 0;
  int64_t idle_seen = 0;   // idle objects summed over the acquisitions
  int64_t total_seen = 0;  // objects summed over the acquisitions
  int64_t waits = 0;
};

template <typename T>
class TCache {
 public:
  using TBucket = TCacheBucket<T>;
  using TFactory = std::function<std::unique_ptr<T>()>;

  TCache() = default;
  virtual ~TCache() = default;
  TCache(const TCache&) = delete;
  TCache& operator=(const TCache&) = delete;

  // Objects the pool keeps at most (at least 1), but see the nesting rule above.
  void SetCapacity(int32_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity < 1 ? 1 : capacity;
  }
  int32_t Capacity() {
    std::lock_guard lock(mutex_);
    return capacity_;
  }
  void SetWaitLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    wait_limit_ = limit;
  }
  void SetOnCreate(TFactory factory) {
    std::lock_guard lock(mutex_);
    on_create_ = std::move(factory);
  }
  void SetKey(std::string key) { key_ = std::move(key); }

  // The bucket stays the pool's; give it back with Release, or Discard when its object
  // is broken. A failed creation leaves its place to the next waiter and passes on.
  TBucket* Acquire() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    ++stats_.acquisitions;
    stats_.idle_seen += static_cast<int64_t>(idle_.size());
    stats_.total_seen += static_cast<int64_t>(all_.size());
    if (waiters_.empty() && !idle_.empty()) return TakeIdle(me);
    if ((waiters_.empty() && Count() < capacity_) || HeldByOnly(me)) return Make(me, lock);
    // Registered in the same locked step as the failed search, so that a bucket given
    // back meanwhile reaches us.
    auto ticket = std::make_shared<TTicket>();
    waiters_.push_back(ticket);
    ++stats_.waits;
    const bool served = changed_.wait_for(lock, wait_limit_, [&] {
      return ticket->bucket != nullptr || ticket->may_create;
    });
    if (!served) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
      throw ECacheWaitTimeout("No pooled object became free within " +
                              std::to_string(wait_limit_.count()) + " ms");
    }
    if (ticket->bucket) {
      ticket->bucket->owner = me;
      return ticket->bucket;
    }
    return Make(me, lock);
  }

  // As Acquire, but null where Acquire would wait: for a caller that may be waiting
  // for what it holds itself.
  TBucket* TryAcquire() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (!waiters_.empty()) return nullptr;
    ++stats_.acquisitions;
    stats_.idle_seen += static_cast<int64_t>(idle_.size());
    stats_.total_seen += static_cast<int64_t>(all_.size());
    if (!idle_.empty()) return TakeIdle(me);
    if (Count() < capacity_) return Make(me, lock);
    return nullptr;
  }

  void Release(TBucket* bucket) {
    std::unique_ptr<TBucket> freed;
    {
      std::lock_guard lock(mutex_);
      auto found = Find(bucket);
      bucket->owner = std::thread::id();
      if (!waiters_.empty()) {
        waiters_.front()->bucket = bucket;
        waiters_.pop_front();
        changed_.notify_all();
        return;
      }
      if (Count() > capacity_) {
        freed = std::move(*found);
        all_.erase(found);
      } else {
        bucket->idle = true;
        idle_.push_back(bucket);
      }
    }
    // Freed outside the lock: an object may take its time to go (a child to end).
  }

  // Frees a held bucket whose object must not be used again; a waiter may make anew.
  void Discard(TBucket* bucket) {
    std::unique_ptr<TBucket> freed;
    std::lock_guard lock(mutex_);
    auto found = Find(bucket);
    freed = std::move(*found);
    all_.erase(found);
    PassPlaceOn();
  }

  int32_t Count() const { return static_cast<int32_t>(all_.size()) + making_; }
  int32_t IdleCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(idle_.size());
  }
  int32_t TotalCount() {
    std::lock_guard lock(mutex_);
    return Count();
  }
  TCacheStatistics Statistics() {
    std::lock_guard lock(mutex_);
    return stats_;
  }

 protected:
  // Makes a new object; runs without the pool's lock. The factory's, or none.
  virtual std::unique_ptr<T> NewObject() {
    TFactory factory;
    {
      std::lock_guard lock(mutex_);
      factory = on_create_;
    }
    return factory ? factory() : nullptr;
  }

 private:
  struct TTicket {
    TBucket* bucket = nullptr;
    bool may_create = false;
  };

  typename std::vector<std::unique_ptr<TBucket>>::iterator Find(TBucket* bucket) {
    auto found = std::find_if(all_.begin(), all_.end(),
                              [&](const std::unique_ptr<TBucket>& held) { return held.get() == bucket; });
    if (found == all_.end() || bucket->idle) throw Exception("Object not from this cache");
    return found;
  }

  bool HeldByOnly(std::thread::id me) const {
    if (all_.empty() || making_ > 0) return false;
    return std::all_of(all_.begin(), all_.end(),
                       [&](const std::unique_ptr<TBucket>& bucket) { return bucket->owner == me; });
  }

  TBucket* TakeIdle(std::thread::id me) {
    TBucket* bucket = idle_.back();
    idle_.pop_back();
    bucket->idle = false;
    bucket->owner = me;
    return bucket;
  }

  void PassPlaceOn() {
    if (waiters_.empty()) return;
    waiters_.front()->may_create = true;
    waiters_.pop_front();
    changed_.notify_all();
  }

  // Creates outside the lock; the place counts in making_ meanwhile.
  TBucket* Make(std::thread::id me, std::unique_lock<std::mutex>& lock) {
    ++making_;
    lock.unlock();
    auto bucket = std::make_unique<TBucket>();
    bucket->key = key_;
    bucket->owner = me;
    try {
      bucket->object = NewObject();
      if (!bucket->object) throw Exception("The pool has no factory for its objects");
    } catch (...) {
      lock.lock();
      --making_;
      PassPlaceOn();
      throw;
    }
    lock.lock();
    --making_;
    TBucket* made = bucket.get();
    all_.push_back(std::move(bucket));
    return made;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<TBucket>> all_;
  std::vector<TBucket*> idle_;  // most recently returned last
  std::deque<std::shared_ptr<TTicket>> waiters_;
  int32_t making_ = 0;
  int32_t capacity_ = 1;
  std::chrono::milliseconds wait_limit_{60000};
  TFactory on_create_;
  std::string key_;
  TCacheStatistics stats_;
};

// A pool per key; the subclass makes the objects of a key.
template <typename T>
class TKeyedCache {
 public:
  TKeyedCache() = default;
  virtual ~TKeyedCache() = default;
  TKeyedCache(const TKeyedCache&) = delete;
  TKeyedCache& operator=(const TKeyedCache&) = delete;

  // Objects of one key that may exist at once (at least 1); for pools made afterwards.
  void SetCapacity(int32_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity < 1 ? 1 : capacity;
  }
  int32_t Capacity() {
    std::lock_guard lock(mutex_);
    return capacity_;
  }
  void SetWaitLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    wait_limit_ = limit;
  }

  // The object stays the cache's; give it back with Release. The key's pool is made on
  // first use; the wait for an object happens outside the key table's lock.
  T* Acquire(const std::string& key) {
    TItem* pool = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::unique_ptr<TItem>& slot = pools_[key];
      if (!slot) {
        slot = std::make_unique<TItem>(*this, key);
        slot->SetCapacity(capacity_);
        slot->SetWaitLimit(wait_limit_);
        slot->SetKey(key);
      }
      pool = slot.get();
    }
    TCacheBucket<T>* bucket = pool->Acquire();
    std::lock_guard lock(mutex_);
    held_[bucket->object.get()] = {pool, bucket};
    return bucket->object.get();
  }

  void Release(T* object) {
    std::pair<TItem*, TCacheBucket<T>*> held;
    {
      std::lock_guard lock(mutex_);
      auto found = held_.find(object);
      if (found == held_.end()) throw Exception("Object not from this cache");
      held = found->second;
      held_.erase(found);
    }
    held.first->Release(held.second);
  }

 protected:
  // Makes a new object of the key; runs without the cache's lock.
  virtual std::unique_ptr<T> CreateObject(const std::string& key) = 0;

 private:
  class TItem final : public TCache<T> {
   public:
    TItem(TKeyedCache& owner, std::string key) : owner_(owner), key_(std::move(key)) {}

   protected:
    std::unique_ptr<T> NewObject() override { return owner_.CreateObject(key_); }

   private:
    TKeyedCache& owner_;
    std::string key_;
  };

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<TItem>> pools_;
  std::map<T*, std::pair<TItem*, TCacheBucket<T>*>> held_;
  int32_t capacity_ = 1;
  std::chrono::milliseconds wait_limit_{60000};
};

}  // namespace qel
