// Process-wide counters of the stream unit, named as monitoring tools know them
// ("QELSTREAM.USEDBUFFERS", "QELSTREAM.TOTALBUFFERS"). They count pool blocks of the buffer
// manager and can be read at any time from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel {

class TStreamCounter {
 public:
  explicit constexpr TStreamCounter(const char* name) : name_(name) {}
  TStreamCounter(const TStreamCounter&) = delete;
  TStreamCounter& operator=(const TStreamCounter&) = delete;

  const char* Name() const { return name_; }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }
  void Add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Increment() { Add(1); }
  void Decrement() { Add(-1); }

 private:
  const char* name_;
  std::atomic<int64_t> value_{0};
};

// Pool blocks handed out and not yet given back: "QELSTREAM.USEDBUFFERS".
TStreamCounter& UsedBuffersCounter();
// Pool blocks allocated and not yet freed, in use or free: "QELSTREAM.TOTALBUFFERS".
TStreamCounter& TotalBuffersCounter();

}  // namespace qel
