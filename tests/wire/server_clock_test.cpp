// The client's view of the server's clock: asked once, then the local clock moved by the
// difference, so that it runs on; the question to the server holds no lock.
#include "wire/server_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "wire/client_recordset.h"

namespace qel {
namespace {

constexpr TDateTime kSecond = 1.0 / 86400.0;

TEST(ServerClock, RunsOnWithTheLocalClockAfterOneQuestion) {
  int questions = 0;
  TDateTime local = 45000.0;
  TServerClock clock([&] { ++questions; return 45000.5; }, [&] { return local; });
  EXPECT_DOUBLE_EQ(clock.Now(), 45000.5);
  local += 2.1 * kSecond;
  EXPECT_NEAR(clock.Now(), 45000.5 + 2.1 * kSecond, 1e-9);
  local += 60 * kSecond;
  EXPECT_NEAR(clock.Now(), 45000.5 + 62.1 * kSecond, 1e-9);
  EXPECT_EQ(questions, 1);
  clock.Reset();
  clock.Now();
  EXPECT_EQ(questions, 2);
}

TEST(ServerClock, TheAnswerStandsForTheMiddleOfTheQuestion) {
  TDateTime local = 100.0;
  TServerClock clock(
      [&] {
        local += 4 * kSecond;  // the question took four seconds
        return 200.0;
      },
      [&] { return local; });
  EXPECT_NEAR(clock.Now(), 200.0 + 2 * kSecond, 1e-9);
  EXPECT_NEAR(clock.Now(), 200.0 + 2 * kSecond, 1e-9);  // the local clock stood still
}

TEST(ServerClock, AFailedQuestionIsAskedAgain) {
  int questions = 0;
  TServerClock clock(
      [&]() -> TDateTime {
        if (++questions == 1) throw std::runtime_error("no server");
        return 7.0;
      },
      [] { return 5.0; });
  EXPECT_THROW(clock.Now(), std::runtime_error);
  EXPECT_DOUBLE_EQ(clock.Now(), 7.0);
  EXPECT_EQ(questions, 2);
}

// Two threads read while the difference is unknown: the first one's question waits until
// the second has asked too. Were the lock held across the question, the second could not
// ask and the first would give up waiting.
TEST(ServerClock, NoLockIsHeldWhileTheServerIsAsked) {
  std::mutex lock;
  std::condition_variable changed;
  int asking = 0;
  bool both_asked = false;
  TServerClock clock(
      [&] {
        std::unique_lock guard(lock);
        ++asking;
        changed.notify_all();
        both_asked = both_asked ||
                     changed.wait_for(guard, std::chrono::seconds(5), [&] { return asking >= 2; });
        return 10.0;
      },
      [] { return 1.0; });
  std::thread other([&] { clock.Now(); });
  clock.Now();
  other.join();
  EXPECT_TRUE(both_asked);
  EXPECT_EQ(asking, 2);
}

// Outside the broker, without a server that knows its time, the server's clock is the
// local one, and it runs.
TEST(ServerClock, ServerTimeOfTheProcessRuns) {
  const TDateTime first = ServerDate() + ServerTime();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (Now() < first + 0.01 * kSecond && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const TDateTime second = ServerDate() + ServerTime();
  EXPECT_GT(second, first);
  EXPECT_NEAR(second, Now(), 1.0 * kSecond);
}

}  // namespace
}  // namespace qel
