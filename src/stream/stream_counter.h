// Process-wide counters of the stream unit, named as monitoring tools know them
// ("QELSTREAM.USEDBUFFERS", "QELSTREAM.TOTALBUFFERS"). They count pool blocks of the buffer
// manager and can be read at any time from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qel {

class TStreamCounter {
 public:
  explicit constexpr TStreamCounter(const char* name) : name_(name) {}
  TStreamCounter(const TStreamCounter&) = delete;
  TStreamCounter& operator=(const TStreamCounter&) = delete;

  const char* Name() const { return name_; }
  // The sum of the shares; exact whenever no thread is counting.
  int64_t Value() const {
    int64_t sum = 0;
    for (const Share& share : shares_) sum += share.value.load(std::memory_order_relaxed);
    return sum;
  }
  void Add(int64_t delta) {
    shares_[ThreadShare()].value.fetch_add(delta, std::memory_order_relaxed);
  }
  void Increment() { Add(1); }
  void Decrement() { Add(-1); }

 private:
  // Threads count in shares of their own cache line, so that counting on one core does
  // not stall the others.
  static constexpr std::size_t kShares = 32;
  struct alignas(64) Share {
    std::atomic<int64_t> value{0};
  };
  static std::size_t ThreadShare();

  const char* name_;
  Share shares_[kShares];
};

// Pool blocks handed out and not yet given back: "QELSTREAM.USEDBUFFERS".
TStreamCounter& UsedBuffersCounter();
// Pool blocks allocated and not yet freed, in use or free: "QELSTREAM.TOTALBUFFERS".
TStreamCounter& TotalBuffersCounter();

}  // namespace qel
