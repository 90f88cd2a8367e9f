#include "server/port/request_statistics.h"

#include <algorithm>
#include <cmath>

#include "foundation/shared_mon.h"

namespace qel {
namespace {

struct Counters {
  int32_t transactions;
  int32_t per_second;
};

const Counters& TheCounters() {
  static const Counters counters = [] {
    const ComPtr<ISharedMon>& monitor = SharedMon();
    return Counters{monitor->RegisterCounter("QELSERVER.TRANSCOUNT"),
                    monitor->RegisterCounter("QELSERVER.TPS")};
  }();
  return counters;
}

}  // namespace

void TqelRequestStatistics::RequestDone(uint32_t elapsed_ms, uint32_t now) {
  if (elapsed_ms == 0) return;
  const double rate = 1000.0 / elapsed_ms;
  if (!has_rate_.exchange(true)) {
    rate_.store(rate);
  } else {
    double old = rate_.load();
    while (!rate_.compare_exchange_weak(old, (rate + old) / 2)) {
    }
  }
  // A tick of 0 would read as "not yet"; the wrap of the tick count makes it possible.
  // Once set, the first tick is only read: no request writes its line again.
  if (first_tick_.load(std::memory_order_relaxed) == 0) {
    uint32_t unset = 0;
    first_tick_.compare_exchange_strong(unset, now == 0 ? 1 : now);
  }
  request_count_.fetch_add(1);
  const ComPtr<ISharedMon>& monitor = SharedMon();
  monitor->IncrementCounter(TheCounters().transactions);
  monitor->SetCounter(TheCounters().per_second, TransactionsPerSecond(now));
}

int64_t TqelRequestStatistics::TransactionsPerSecond(uint32_t now) const {
  const uint32_t first = first_tick_.load();
  if (first == 0) return 0;
  // Within the first second the count itself is the figure.
  const double seconds = std::max((now - first) / 1000.0, 1.0);
  return std::llrint(request_count_.load() / seconds);  // halves to even
}

}  // namespace qel
