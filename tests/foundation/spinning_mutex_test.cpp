#include "foundation/spinning_mutex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {
namespace {

// Threads adding to a plain counter under the lock lose no addition.
TEST(SpinningMutexTest, ThreadsTakeTurns) {
  TSpinningMutex mutex;
  int64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        std::lock_guard guard(mutex);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kAdds);
}

}  // namespace
}  // namespace qel
