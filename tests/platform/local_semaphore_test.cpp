/*
 * Checks a counting semaphore within one process: waits take units, releases give them back up to
 * a maximum, and closing ends waits without stopping the count.
 */
#include "platform/local_semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "patience.h"

namespace qel::platform {
namespace {

TEST(LocalSemaphore, TakesUnitsUntilNoneIsLeft) {
  LocalSemaphore semaphore(2, 2);
  EXPECT_TRUE(semaphore.WaitFor(0));
  EXPECT_TRUE(semaphore.WaitFor(0));
  EXPECT_EQ(semaphore.Count(), 0);
  EXPECT_FALSE(semaphore.WaitFor(10));
  std::thread releaser([&] { semaphore.Release(); });
  EXPECT_TRUE(semaphore.WaitFor(kPatience));
  releaser.join();
  EXPECT_EQ(semaphore.Count(), 0);
}

TEST(LocalSemaphore, ReleasesNeverPassTheMaximum) {
  LocalSemaphore semaphore(1, 3);
  // 1 + 2 reaches the maximum of 3 exactly, so it succeeds; one more would make 4 and is refused
  // with the count unchanged.
  EXPECT_TRUE(semaphore.Release(2));
  EXPECT_EQ(semaphore.Count(), 3);
  EXPECT_FALSE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release(0));
  EXPECT_FALSE(semaphore.Release(-1));
  EXPECT_EQ(semaphore.Count(), 3);
  EXPECT_EQ(semaphore.Maximum(), 3);
}

TEST(LocalSemaphore, ClosingEndsEveryWaitAndKeepsCountingReleases) {
  LocalSemaphore semaphore(0, 2);
  std::thread closer([&] { semaphore.Close(); });
  // Without the close this wait would last its whole time-out.
  const auto start = std::chrono::steady_clock::now();
  // The close may come before or during this wait, and both must end it with false.
  EXPECT_FALSE(semaphore.WaitFor(-1));
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kPatience));
  EXPECT_TRUE(semaphore.Closed());
  EXPECT_TRUE(semaphore.Release());
  EXPECT_EQ(semaphore.Count(), 1);
  // A unit is there, yet a closed semaphore gives none out.
  EXPECT_FALSE(semaphore.WaitFor(0));
}

TEST(LocalSemaphore, RefusesCountsOutOfRange) {
  struct Case {
    int32_t initial;
    int32_t maximum;
  };
  // The maximum must be at least 1 and the initial count between 0 and the maximum, so {0, 0}
  // fails for its maximum.
  for (const Case c : {Case{0, 0}, Case{-1, 2}, Case{3, 2}, Case{0, -5}})
    EXPECT_THROW(LocalSemaphore(c.initial, c.maximum), std::invalid_argument)
        << c.initial << "/" << c.maximum;
}

}  // namespace
}  // namespace qel::platform
