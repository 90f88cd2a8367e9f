/*
 * Checks both kinds of event: one stays set until Reset, the other is cleared by the wait it lets
 * through.
 */
#include "platform/local_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "patience.h"

namespace qel::platform {
namespace {

TEST(LocalEvent, ManualResetStaysSetForEveryWaiter) {
  LocalEvent event(true, false);
  EXPECT_FALSE(event.WaitFor(0));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] { released += event.WaitFor(kPatience) ? 1 : 0; });
  // A waiter may begin before or after this call; the event stays set, so both get through.
  event.Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.WaitFor(10));
}

TEST(LocalEvent, AutoResetReleasesOneWaitThenResets) {
  LocalEvent event(false, true);
  EXPECT_TRUE(event.WaitFor(0));
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.WaitFor(0));
  // The set may come before the wait begins and must then be kept for it.
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.WaitFor(kPatience));
  setter.join();
  EXPECT_FALSE(event.IsSet());
}

}  // namespace
}  // namespace qel::platform
