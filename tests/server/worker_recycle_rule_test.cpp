/*
 * Checks when a worker must be recycled and which reason is reported. MustRecycleWorker gets the
 * limits, the usage, the current tick and the random source as arguments, so the tests fix the
 * time and the draws and get repeatable verdicts. ProcessRandomBelow is tested apart, by its range
 * and by its answers varying.
 */
#include "server/workers/worker_recycle_rule.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qel {
namespace {

constexpr int32_t kHour = 3600000;

struct RuleCase {
  const char* name;
  TRecycleLimits limits;
  int32_t calls;
  int64_t age_ms;
  int64_t working_set;
  int32_t random;  // what every random draw answers (capped below its bound)
  const char* reason;
};

TEST(WorkerRecycleRule, Cases) {
  const TRecycleLimits defaults;  // 10000 calls, 3 hours, 300 MB
  const RuleCase cases[] = {
      {"fresh worker", defaults, 10, 1000, 1000, 0, ""},
      {"calls over the limit within a third of the time", defaults, 10001, kHour - 1, 0, 0, ""},
      {"calls over the limit after a third of the time", defaults, 10001, kHour + 1, 0, 0,
       " CALL_COUNT_EXCEEDED"},
      {"the random addition lifts the call limit", defaults, 10001, kHour + 1, 0, 1, ""},
      {"calls equal to the limit", defaults, 10000, 2 * kHour, 0, 0, ""},
      {"older than the time limit", defaults, 0, 3 * kHour + 1, 0, 0, " PROCESS_TIME_EXCEEDED"},
      {"the random addition delays the age", defaults, 0, 3 * kHour + 1, 0, 5, ""},
      {"calls come before age", defaults, 20000, 4 * kHour, 0, 0, " CALL_COUNT_EXCEEDED"},
      {"memory over the limit", defaults, 0, 0, 314572801, 0, " MEMORY_EXCEEDED"},
      {"memory at the limit", defaults, 0, 0, 314572800, 0, ""},
      {"a memory limit of 0 recycles every worker",
       {10000, 10800000, 0},
       0,
       0,
       1,
       0,
       " MEMORY_EXCEEDED"},
      {"a negative memory limit too", {10000, 10800000, -5}, 0, 0, 0, 0, " MEMORY_EXCEEDED"},
  };
  // Larger than the highest age in the table, so no start tick computed below wraps around.
  const uint32_t now = 50 * kHour;
  for (const RuleCase& c : cases) {
    const TWorkerUsage usage{c.calls, static_cast<uint32_t>(now - c.age_ms), c.working_set};
    std::string reason;
    // Mimics a draw from 0 to n - 1: a case with random 5 answers 5 for a bound of 2000, but 0 for
    // a bound of 1.
    const bool recycle = MustRecycleWorker(
        c.limits, usage, now, [&](int32_t n) { return n <= 0 ? 0 : std::min(c.random, n - 1); },
        reason);
    // An empty expected reason also means that the worker stays.
    EXPECT_EQ(recycle, *c.reason != '\0') << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(WorkerRecycleRule, RandomBoundsAndReasonAppended) {
  std::vector<int32_t> bounds;
  std::string reason = " RELEASE";
  const TWorkerUsage usage{10001, 0, 0};
  EXPECT_TRUE(MustRecycleWorker(
      TRecycleLimits{}, usage, 2 * kHour,
      [&](int32_t n) {
        bounds.push_back(n);
        return 0;
      },
      reason));
  // The reason is appended, so the text that was there before must survive.
  EXPECT_EQ(reason, " RELEASE CALL_COUNT_EXCEEDED");
  // Only one draw: once the call count decides, the age is not looked at and its random addition
  // is not drawn.
  EXPECT_EQ(bounds, std::vector<int32_t>{2000});  // round(0.2 x 10000)

  bounds.clear();
  reason.clear();
  EXPECT_FALSE(MustRecycleWorker(
      TRecycleLimits{}, TWorkerUsage{0, 0, 0}, 1000,
      [&](int32_t n) {
        bounds.push_back(n);
        return 0;
      },
      reason));
  // A worker within its limits gets both draws, first for the calls, then for the age.
  EXPECT_EQ(bounds, (std::vector<int32_t>{2000, 300000}));
}

TEST(WorkerRecycleRule, AgeIsTheDistanceBetweenTicks) {
  // A start tick after the current one (the counter wrapped) still gives a large age.
  std::string reason;
  // Ticks 4294967040 and 100 lie 4294966940 ms apart, far over 3 hours. A wrapping subtraction
  // would give just 356 ms and no reason.
  const TWorkerUsage usage{0, 0xFFFFFF00u, 0};
  EXPECT_TRUE(MustRecycleWorker(
      TRecycleLimits{}, usage, 100, [](int32_t) { return 0; }, reason));
  EXPECT_EQ(reason, " PROCESS_TIME_EXCEEDED");
}

TEST(WorkerRecycleRule, ProcessRandomStaysBelowItsBound) {
  EXPECT_EQ(ProcessRandomBelow(0), 0);
  EXPECT_EQ(ProcessRandomBelow(-3), 0);
  EXPECT_EQ(ProcessRandomBelow(1), 0);
  std::set<int32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const int32_t value = ProcessRandomBelow(4);
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 4);
    seen.insert(value);
  }
  // A source that keeps giving the same answer would pass the range checks but leave a single
  // value in the set.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace qel
