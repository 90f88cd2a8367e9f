// The request figures of the TCP connections: a running average of requests per second,
// the number of requests served and the tick of the first one, which feed the counters
// "QELSERVER.TRANSCOUNT" and "QELSERVER.TPS" and the status answers. Every connection
// thread updates them after each request, so they are kept lock-free: a request never
// waits on another connection for its bookkeeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel {

class TqelRequestStatistics {
 public:
  // One request done in elapsed_ms at tick `now`. A request that took no measurable time
  // is not counted.
  void RequestDone(uint32_t elapsed_ms, uint32_t now);

  // Requests per second, each new value averaged with the previous one.
  double Rate() const { return rate_.load(); }
  int32_t RequestCount() const { return request_count_.load(); }
  // Tick of the first request counted; 0 until then.
  uint32_t FirstTick() const { return first_tick_.load(); }
  // round(request count / seconds since the first request), at tick `now`; within the
  // first second, the count.
  int64_t TransactionsPerSecond(uint32_t now) const;

 private:
  std::atomic<double> rate_{0.0};
  std::atomic<bool> has_rate_{false};
  std::atomic<int32_t> request_count_{0};
  std::atomic<uint32_t> first_tick_{0};
};

}  // namespace qel
