// Numbers that tell objects apart in the threads' own memory: a thread that keeps a copy of
// an object's state keys it by the object's serial, not its address, so that an object made
// later at the same address never answers from the copy of one gone.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel {

// A number no object of the process had before (from 1).
inline uint64_t NewInstanceSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace qel
