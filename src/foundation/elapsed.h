// Milliseconds gone since a point of the monotonic clock, for time-outs and the call
// timings that logs report.
#pragma once

#include <chrono>
#include <cstdint>

namespace qel {

inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  using std::chrono::steady_clock;
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

}  // namespace qel
