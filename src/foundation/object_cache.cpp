/*
 * Keeps raw pointers in one vector whose order is the order of use. Add makes room and inserts at
 * the front; lookups leave the order alone, so a caller that wants a hit to count as use passes
 * its index to MoveToFront. Nothing here locks.
 */
#include "foundation/object_cache.h"

#include <memory>

namespace qel {

TObjectCache::TObjectCache(int32_t capacity, bool owns_objects)
    : capacity_(capacity), owns_objects_(owns_objects) {}

// Deletes without asking CanRemove, so a veto does not outlast an owning cache.
TObjectCache::~TObjectCache() {
  if (!owns_objects_) return;
  for (TCachedObject* object : items_) std::default_delete<TCachedObject>()(object);
}

bool TObjectCache::CanRemove(TCachedObject*) {
  return true;
}

bool TObjectCache::Matches(TCachedObject* cached, TCachedObject* given) {
  return cached == given;
}

void TObjectCache::Add(TCachedObject* object) {
  // Room for the new one: fewer than capacity objects, unless they refuse to go.
  EvictDownTo(capacity_ - 1);
  items_.insert(items_.begin(), object);
}

void TObjectCache::Trim() {
  EvictDownTo(capacity_);
}

// With capacity 3 and three objects, Add passes 2 and the last removable object goes. A removal
// shifts only objects already passed over, so the walk towards the front stays valid.
void TObjectCache::EvictDownTo(int32_t limit) {
  size_t index = items_.size();
  while (index > 0 && static_cast<int32_t>(items_.size()) > limit) {
    --index;
    if (CanRemove(items_[index])) RemoveAt(index);
  }
}

void TObjectCache::RemoveAll() {
  for (size_t index = 0; index < items_.size();) {
    if (CanRemove(items_[index])) {
      // The next object slides into this index, so it is not advanced.
      RemoveAt(index);
    } else {
      ++index;
    }
  }
}

void TObjectCache::RemoveAt(size_t index) {
  TCachedObject* object = items_[index];
  // Taken out of the list first, so the object's destructor does not find it there.
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  if (owns_objects_) std::default_delete<TCachedObject>()(object);
}

void TObjectCache::MoveToFront(int32_t index) {
  // Index 0 is in place already; one out of range is ignored.
  if (index <= 0 || index >= Count()) return;
  TCachedObject* object = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  items_.insert(items_.begin(), object);
}

int32_t TObjectCache::IndexOf(TCachedObject* object) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (Matches(items_[i], object)) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TObjectCache::FindIndex(const TTest& test, const void* value) {
  for (size_t i = 0; i < items_.size(); ++i) {
    bool go_on = true;
    test(*this, items_[i], static_cast<int32_t>(i), value, go_on);
    if (!go_on) return static_cast<int32_t>(i);
  }
  return -1;
}

TCachedObject* TObjectCache::FindObject(const TTest& test, const void* value) {
  const int32_t index = FindIndex(test, value);
  return index < 0 ? nullptr : items_[static_cast<size_t>(index)];
}

}  // namespace qel
