// A bounded most-recently-used list of objects. Eviction walks from the least recently
// used end and each subclass may veto it (a page that still has to be written, ...), so
// the list may hold more than its capacity while objects refuse to go.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qel {

// What the cache holds; an owning cache deletes its objects through this.
class TCachedObject {
 public:
  virtual ~TCachedObject() = default;
};

class TObjectCache {
 public:
  // Called for each object from the front until it clears go_on.
  using TTest = std::function<void(TObjectCache& owner, TCachedObject* object, int32_t index,
                                   const void* value, bool& go_on)>;

  TObjectCache(int32_t capacity, bool owns_objects);
  virtual ~TObjectCache();
  TObjectCache(const TObjectCache&) = delete;
  TObjectCache& operator=(const TObjectCache&) = delete;

  virtual bool CanRemove(TCachedObject* object);
  virtual bool Matches(TCachedObject* cached, TCachedObject* given);
  // Only objects that are not in the cache; an owning cache takes them over.
  virtual void Add(TCachedObject* object);

  void Trim();
  void RemoveAll();
  void MoveToFront(int32_t index);
  int32_t IndexOf(TCachedObject* object);
  // The index (-1) or the object (null) at which the test cleared its flag.
  int32_t FindIndex(const TTest& test, const void* value);
  TCachedObject* FindObject(const TTest& test, const void* value);
  TCachedObject* Items(int32_t index) const { return items_.at(static_cast<size_t>(index)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  int32_t Capacity() const { return capacity_; }
  bool OwnsObjects() const { return owns_objects_; }

 private:
  // Evicts from the back while more than limit objects are held.
  void EvictDownTo(int32_t limit);
  void RemoveAt(size_t index);

  std::vector<TCachedObject*> items_;  // most recently used first
  int32_t capacity_;
  bool owns_objects_;
};

}  // namespace qel
