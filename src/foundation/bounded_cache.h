// A process-wide memo from text keys to read-only values, for work that gives the same
// answer for the same text (splitting a script, rewriting a statement). Any number of
// threads may use one cache; values are shared, never copied out. The cache forgets its
// least recently used entries once it holds more than its number of entries or its size
// in bytes (keys plus what the caller counts for each value).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel {

template <typename V>
class TBoundedCache {
 public:
  TBoundedCache(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  TBoundedCache(const TBoundedCache&) = delete;
  TBoundedCache& operator=(const TBoundedCache&) = delete;

  // The value stored for key, or null.
  std::shared_ptr<const V> Find(std::string_view key) {
    std::lock_guard guard(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->value;
  }

  // Stores (or replaces) the value of key; a value larger than the whole cache is not kept.
  void Store(std::string_view key, std::shared_ptr<const V> value, size_t value_bytes) {
    const size_t bytes = key.size() + value_bytes;
    if (bytes > max_bytes_ || max_entries_ == 0) return;
    std::lock_guard guard(mutex_);
    const auto found = index_.find(key);
    if (found != index_.end()) Drop(found->second);
    order_.push_front(Entry{std::string(key), std::move(value), bytes});
    index_.emplace(order_.front().key, order_.begin());
    bytes_ += bytes;
    while (order_.size() > max_entries_ || bytes_ > max_bytes_) Drop(std::prev(order_.end()));
  }

  void Clear() {
    std::lock_guard guard(mutex_);
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  size_t Count() const {
    std::lock_guard guard(mutex_);
    return order_.size();
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const V> value;
    size_t bytes = 0;
  };
  using Position = typename std::list<Entry>::iterator;

  void Drop(Position position) {
    bytes_ -= position->bytes;
    index_.erase(std::string_view(position->key));
    order_.erase(position);
  }

  const size_t max_entries_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  // Keys are views of the entries' own keys: list nodes never move.
  std::unordered_map<std::string_view, Position> index_;
  size_t bytes_ = 0;
};

}  // namespace qel
