// When a worker process is replaced by a fresh one on its release: after a call count
// (not before a third of its time limit), after an age, or above a memory size. The
// random additions spread the recycling of workers that started together.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qel {

struct TRecycleLimits {
  int32_t call_limit = 10000;        // process_recycle_limit
  int32_t time_limit_ms = 10800000;  // process_recycle_time_limit
  int32_t memory_limit = 314572800;  // process_recycle_mem_limit, compared signed
};

struct TWorkerUsage {
  int32_t call_count = 0;
  uint32_t start_tick = 0;
  int64_t working_set = 0;  // bytes
};

// A random number 0 <= r < n, or 0 when n <= 0.
using RandomBelow = std::function<int32_t(int32_t n)>;
// The process's generator.
int32_t ProcessRandomBelow(int32_t n);

// Whether the worker is to be recycled at now_tick; the reason (" CALL_COUNT_EXCEEDED",
// " PROCESS_TIME_EXCEEDED" or " MEMORY_EXCEEDED") is appended to reason.
bool MustRecycleWorker(const TRecycleLimits& limits, const TWorkerUsage& usage, uint32_t now_tick,
                       const RandomBelow& random, std::string& reason);

}  // namespace qel
