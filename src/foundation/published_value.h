// A value that is set seldom (at start, by tests) and read on every request: readers take
// neither a lock nor a reference count, so that many threads reading at once never touch
// a shared counter or wait for one another. Every value ever set stays alive until the
// holder goes, because a reader may still use the previous one after a change; the
// holder is meant for a handful of changes in the life of a process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qel {

template <typename T>
class TPublishedValue {
 public:
  TPublishedValue() = default;
  TPublishedValue(const TPublishedValue&) = delete;
  TPublishedValue& operator=(const TPublishedValue&) = delete;

  // Publishes the value; an empty pointer clears it.
  void Set(std::unique_ptr<const T> value) {
    std::lock_guard guard(lock_);
    const T* raw = value.get();
    if (value) kept_.push_back(std::move(value));
    current_.store(raw, std::memory_order_release);
  }

  // The value now published, or null; valid while the holder lives.
  const T* Get() const { return current_.load(std::memory_order_acquire); }

 private:
  std::atomic<const T*> current_{nullptr};
  std::mutex lock_;
  std::vector<std::unique_ptr<const T>> kept_;
};

}  // namespace qel
