// A process-wide pool of objects by key (one client per server address, one connection
// per alias ...): Acquire hands out an idle object of the key, or a new one from the
// subclass's factory while fewer than the per-key capacity exist; otherwise the caller
// waits, first come first served, until one is released. Release hands the object to the
// key's first waiter or keeps it idle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/exception.h"

namespace qel {

template <typename T>
class TKeyedCache {
 public:
  TKeyedCache() = default;
  virtual ~TKeyedCache() = default;
  TKeyedCache(const TKeyedCache&) = delete;
  TKeyedCache& operator=(const TKeyedCache&) = delete;

  // Objects of one key that may exist at once (at least 1).
  void SetCapacity(int32_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity < 1 ? 1 : capacity;
  }
  int32_t Capacity() {
    std::lock_guard lock(mutex_);
    return capacity_;
  }

  // The object stays the cache's; give it back with Release.
  T* Acquire(const std::string& key) {
    std::unique_lock lock(mutex_);
    TKey& slot = keys_[key];
    if (slot.waiters.empty()) {
      if (!slot.idle.empty()) {
        T* object = slot.idle.back();
        slot.idle.pop_back();
        return object;
      }
      if (static_cast<int32_t>(slot.all.size()) + slot.making < capacity_) {
        return Make(key, slot, lock);
      }
    }
    // Wait in line: Release puts an object into our ticket, or a failed creation leaves
    // its place to us.
    auto ticket = std::make_shared<TTicket>();
    slot.waiters.push_back(ticket);
    changed_.wait(lock, [&] { return ticket->object != nullptr || ticket->may_create; });
    if (ticket->object) return ticket->object;
    return Make(key, slot, lock);
  }

  void Release(T* object) {
    std::lock_guard lock(mutex_);
    auto owner = owner_.find(object);
    if (owner == owner_.end()) throw Exception("Object not from this cache");
    TKey& slot = keys_[owner->second];
    if (!slot.waiters.empty()) {
      slot.waiters.front()->object = object;
      slot.waiters.pop_front();
      changed_.notify_all();
      return;
    }
    slot.idle.push_back(object);
  }

 protected:
  // Makes a new object of the key; runs without the cache's lock.
  virtual std::unique_ptr<T> CreateObject(const std::string& key) = 0;

 private:
  struct TTicket {
    T* object = nullptr;
    bool may_create = false;
  };
  struct TKey {
    std::vector<std::unique_ptr<T>> all;
    std::vector<T*> idle;
    std::deque<std::shared_ptr<TTicket>> waiters;
    int32_t making = 0;
  };

  // Creates outside the lock; the place counts in `making` meanwhile.
  T* Make(const std::string& key, TKey& slot, std::unique_lock<std::mutex>& lock) {
    ++slot.making;
    lock.unlock();
    std::unique_ptr<T> made;
    try {
      made = CreateObject(key);
    } catch (...) {
      lock.lock();
      --slot.making;
      if (!slot.waiters.empty()) {
        slot.waiters.front()->may_create = true;
        slot.waiters.pop_front();
        changed_.notify_all();
      }
      throw;
    }
    lock.lock();
    --slot.making;
    T* object = made.get();
    slot.all.push_back(std::move(made));
    owner_[object] = key;
    return object;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, TKey> keys_;
  std::map<T*, std::string> owner_;
  int32_t capacity_ = 1;
};

}  // namespace qel
