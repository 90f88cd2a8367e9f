// The light list: a plain growable array of items with the growth steps and error texts
// the system's lists have always had, used where a few listeners or handles are kept
// and a full container would be more than needed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EListError, Exception);

namespace winutils {

template <typename T>
class TList {
 public:
  static constexpr int32_t kMaxCapacity = 0x7FFFFFF;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }

  int32_t Add(T item) {
    if (count_ == Capacity()) Grow();
    items_[count_] = std::move(item);
    return count_++;
  }

  void Delete(int32_t index) {
    CheckIndex(index);
    std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
    items_[--count_] = T{};
  }

  const T& Get(int32_t index) const {
    CheckIndex(index);
    return items_[index];
  }

  // The index the item had, or -1 (nothing changes) when it is not in the list.
  int32_t Remove(const T& item) {
    const int32_t index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }

  int32_t IndexOf(const T& item) const {
    const auto end = items_.begin() + count_;
    const auto it = std::find(items_.begin(), end, item);
    return it == end ? -1 : static_cast<int32_t>(it - items_.begin());
  }

  void SetCapacity(int32_t capacity) {
    if (capacity < count_ || capacity > kMaxCapacity) throw EListError("List capacity exceed");
    items_.resize(static_cast<std::size_t>(capacity));
  }

  // New slots hold empty items.
  void SetCount(int32_t count) {
    if (count < 0 || count > kMaxCapacity) throw EListError("List capacity exceed");
    if (count > Capacity()) SetCapacity(count);
    for (int32_t i = count; i < count_; ++i) items_[i] = T{};
    count_ = count;
  }

  void Clear() {
    items_.clear();
    count_ = 0;
  }

  // compare answers negative, zero or positive.
  template <typename Compare>
  void Sort(Compare compare) {
    std::sort(items_.begin(), items_.begin() + count_,
              [&](const T& a, const T& b) { return compare(a, b) < 0; });
  }

 private:
  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= count_) throw EListError("List index out of bounds");
  }

  void Grow() {
    const int32_t capacity = Capacity();
    const int32_t step = capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
    SetCapacity(capacity + step);  // capacity <= kMaxCapacity: no overflow
  }

  std::vector<T> items_;  // size() is the capacity
  int32_t count_ = 0;
};

}  // namespace winutils
}  // namespace qel
