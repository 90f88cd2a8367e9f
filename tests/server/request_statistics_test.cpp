/*
 * Feeds request durations and tick counts into TqelRequestStatistics by hand, so timing results do
 * not depend on a real clock. RequestDone updates the averaged rate, the request count and the
 * first tick; TransactionsPerSecond then divides that count by the time since the first tick. The
 * last test shares one object between eight threads to check that no update is lost.
 */
#include "server/port/request_statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qel {
namespace {

TEST(RequestStatistics, FirstRateIsTakenAsItIsThenAveragedByHalving) {
  TqelRequestStatistics stats;
  stats.RequestDone(100, 5000);  // 10 per second
  EXPECT_DOUBLE_EQ(stats.Rate(), 10.0);
  // The new rate is averaged with the old average, not with all samples: (10 + 20) / 2 = 15, then
  // (15 + 1) / 2 = 8. A plain mean of the three would be 10.33.
  stats.RequestDone(50, 6000);  // 20 per second
  EXPECT_DOUBLE_EQ(stats.Rate(), 15.0);
  stats.RequestDone(1000, 7000);  // 1 per second
  EXPECT_DOUBLE_EQ(stats.Rate(), 8.0);
}

TEST(RequestStatistics, RequestWithoutMeasurableTimeIsNotCounted) {
  TqelRequestStatistics stats;
  // A duration of 0 has no finite rate, so the call must leave the count, the first tick and the
  // rate as they were.
  stats.RequestDone(0, 5000);
  EXPECT_EQ(stats.RequestCount(), 0);
  EXPECT_EQ(stats.FirstTick(), 0u);
  EXPECT_DOUBLE_EQ(stats.Rate(), 0.0);
}

TEST(RequestStatistics, FirstTickIsSetOnceAndCountGrows) {
  TqelRequestStatistics stats;
  stats.RequestDone(10, 5000);
  stats.RequestDone(10, 9000);
  EXPECT_EQ(stats.FirstTick(), 5000u);
  EXPECT_EQ(stats.RequestCount(), 2);
}

TEST(RequestStatistics, TransactionsPerSecondOverTheTimeSinceTheFirstRequest) {
  TqelRequestStatistics stats;
  EXPECT_EQ(stats.TransactionsPerSecond(1000), 0);
  for (int i = 0; i < 10; ++i) stats.RequestDone(5, 1000);
  EXPECT_EQ(stats.TransactionsPerSecond(1000), 10);   // within the first second
  EXPECT_EQ(stats.TransactionsPerSecond(5000), 2);    // 10 / 4 s = 2.5, halves to even
  EXPECT_EQ(stats.TransactionsPerSecond(9000), 1);    // 10 / 8 s
  EXPECT_EQ(stats.TransactionsPerSecond(21000), 0);   // 10 / 20 s = 0.5
  // The tick count wraps after 49.7 days; the difference still holds.
  TqelRequestStatistics wrapped;
  for (int i = 0; i < 3; ++i) wrapped.RequestDone(5, 0xFFFFFC18u);  // 1000 ms before it
  // Unsigned subtraction gives 1000 - 0xFFFFFC18 = 2000 ms, and 3 / 2 = 1.5 goes to the even 2.
  EXPECT_EQ(wrapped.TransactionsPerSecond(1000), 2);                 // 3 / 2 s
}

TEST(RequestStatistics, ConcurrentUpdatesLoseNoRequest) {
  TqelRequestStatistics stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&stats] {
      for (int i = 0; i < 1000; ++i) stats.RequestDone(20, 100);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stats.RequestCount(), 8000);
  // Every call reports 20 ms, which is 50 per second, and averaging 50 with 50 stays 50. The
  // expected rate is therefore exact in whatever order the threads run.
  EXPECT_DOUBLE_EQ(stats.Rate(), 50.0);
}

}  // namespace
}  // namespace qel
