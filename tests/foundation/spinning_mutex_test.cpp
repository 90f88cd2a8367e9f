#include "foundation/spinning_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {
namespace {

// Threads adding to a plain counter under the lock lose no addition.
template <typename Mutex>
void ExpectExclusive() {
  Mutex mutex;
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

TEST(SpinningMutexTest, ThreadsTakeTurns) {
  ExpectExclusive<TSpinningMutex>();
  ExpectExclusive<TRecursiveSpinningMutex>();
}

// The recursive one is held by its thread until the last of its entries is left.
TEST(SpinningMutexTest, RecursiveOneIsFreeOnlyAfterItsLastUnlock) {
  TRecursiveSpinningMutex mutex;
  const auto taken_elsewhere = [&mutex] {
    return std::async(std::launch::async, [&mutex] {
             if (!mutex.try_lock()) return false;
             mutex.unlock();
             return true;
           }).get();
  };
  mutex.lock();
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(taken_elsewhere());
  mutex.unlock();
  EXPECT_TRUE(taken_elsewhere());
  // Taken again from the start after another thread held it.
  mutex.lock();
  EXPECT_FALSE(taken_elsewhere());
  mutex.unlock();
}

}  // namespace
}  // namespace qel
