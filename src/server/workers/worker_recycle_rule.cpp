/*
 * Checks call count, then age, then memory; the first limit passed appends its reason and ends the
 * check. The random additions are drawn anew on each check, so a worker slightly over a limit may
 * stay until a later, lower draw.
 */
#include "server/workers/worker_recycle_rule.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>

namespace qel {
namespace {

constexpr int32_t kTimeSpreadMs = 300000;

}  // namespace

int32_t ProcessRandomBelow(int32_t n) {
  if (n <= 0) return 0;
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  // Each draw changes the generator's state, which all calling threads share.
  std::lock_guard<std::mutex> guard(lock);
  return std::uniform_int_distribution<int32_t>(0, n - 1)(generator);
}

bool MustRecycleWorker(const TRecycleLimits& limits, const TWorkerUsage& usage, uint32_t now_tick,
                       const RandomBelow& random, std::string& reason) {
  // Ages are plain differences of the two tick counts, taken as positive.
  const int64_t age = std::llabs(static_cast<int64_t>(now_tick) - usage.start_tick);
  // With a call limit of 10000 the spread is 2000, so the threshold falls between 10000 and 11999.
  const auto call_spread = static_cast<int32_t>(std::nearbyint(0.2 * limits.call_limit));
  if (usage.call_count > static_cast<int64_t>(limits.call_limit) + random(call_spread) &&
      static_cast<double>(age) > limits.time_limit_ms / 3.0) {
    reason += " CALL_COUNT_EXCEEDED";
    return true;
  }
  // Summed in 64 bits, so a large time limit plus the spread cannot overflow.
  if (age > static_cast<int64_t>(limits.time_limit_ms) + random(kTimeSpreadMs)) {
    reason += " PROCESS_TIME_EXCEEDED";
    return true;
  }
  if (usage.working_set > limits.memory_limit) {
    reason += " MEMORY_EXCEEDED";
    return true;
  }
  return false;
}

}  // namespace qel
