/*
 * Checks how trace settings are found and cached. The first tests look up rows in a fixed table by
 * user and method; the later ones put a cache over a reader callback and count how often that
 * reader runs per alias. Lookups fill the cache, Reset empties it for one alias or for all, and
 * the last test does this from several threads at once.
 */
#include "server/pipeline/trace_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"

namespace qel {
namespace {

std::vector<TqelTraceEntry> AnaRows() {
  // The numbers are trace level, limit and type, in that order: the "*" row of ANA has level 2,
  // limit 0 and type 2.
  return {{"ANA", "sales.orders.list", 5, 100, 1}, {"ANA", "*", 2, 0, 2}, {"", "*", 3, 0, 0}};
}

TEST(TraceDataSourceTest, FindsTheMethodThenTheUsersStarRow) {
  const TTraceDataSource source(AnaRows());
  struct Case {
    const char* user;
    const char* method;
    int32_t level;  // 0: no entry
  };
  const Case kCases[] = {
      {"ana", "sales.orders.list", 5},  // the method's own row, without regard to case
      {"Ana", "SALES.ORDERS.LIST", 5},
      {"ana", "sales.orders.add", 2},  // any other method: the user's "*" row
      {"bruno", "sales.orders.list", 0},
      {"", "sales.orders.list", 3},  // an empty user matches only the empty user
      {"bruno", "*", 0},
  };
  for (const Case& c : kCases) {
    const TqelTraceEntry* found = source.Find(c.user, c.method);
    EXPECT_EQ(found == nullptr ? 0 : found->trace_level, c.level) << c.user << " " << c.method;
  }
}

TEST(TraceDataSourceTest, ADuplicateKeepsTheFirstRowAndIsReported) {
  std::vector<std::string> duplicates;
  const TTraceDataSource source(
      {{"ANA", "*", 5, 0, 2}, {"ana", "*", 1, 0, 0}, {"BRUNO", "*", 4, 0, 0}}, &duplicates);
  ASSERT_NE(source.Find("ana", "x.y.z"), nullptr);
  EXPECT_EQ(source.Find("ana", "x.y.z")->trace_level, 5);
  EXPECT_EQ(source.Find("bruno", "x.y.z")->trace_level, 4);
  // A duplicate is told by its key, user and method in lower case with a bar between them.
  EXPECT_EQ(duplicates, std::vector<std::string>{"ana|*"});
}

TEST(TraceSettingsTest, ReadsEachAliasOnceUntilReset) {
  std::atomic<int> reads{0};
  TqelTraceSettings settings([&](const std::string& alias) {
    ++reads;
    if (alias == "other") return std::vector<TqelTraceEntry>{};
    return AnaRows();
  });
  EXPECT_EQ(settings.Lookup("sales", "ana", "sales.orders.list").trace_limit, 100);
  EXPECT_EQ(settings.Lookup("SALES", "ana", "x.y.z").trace_type, 2);
  EXPECT_EQ(settings.Lookup("other", "ana", "x.y.z").trace_level, 0);
  // Three lookups but two readings: "sales" and "SALES" are one alias.
  EXPECT_EQ(reads.load(), 2);
  settings.Reset("Sales");
  EXPECT_EQ(settings.Lookup("sales", "ana", "x.y.z").trace_level, 2);
  EXPECT_EQ(reads.load(), 3);
  // No alias: every alias is read again.
  settings.Reset("");
  EXPECT_EQ(settings.Lookup("sales", "ana", "x.y.z").trace_level, 2);
  EXPECT_EQ(settings.Lookup("other", "ana", "x.y.z").trace_level, 0);
  // Three readings so far, and one more for each of the two aliases.
  EXPECT_EQ(reads.load(), 5);
}

TEST(TraceSettingsTest, AnUnreadableTableGivesNoSettingsAndIsReadOnce) {
  std::atomic<int> reads{0};
  TqelTraceSettings settings([&](const std::string&) -> std::vector<TqelTraceEntry> {
    ++reads;
    throw Exception("no table qelsys_trace");
  });
  for (int i = 0; i < 3; ++i) {
    const TqelTraceEntry found = settings.Lookup("sales", "ana", "x.y.z");
    EXPECT_EQ(found.trace_level + found.trace_limit + found.trace_type, 0);
  }
  // The failure is remembered like an empty table, so the second and third lookups don't call the
  // reader again.
  EXPECT_EQ(reads.load(), 1);
}

// Requests of one alias that arrive while its table is read wait for that one reading;
// another alias is read meanwhile without waiting for it.
TEST(TraceSettingsTest, ConcurrentRequestsShareOneReadingAndOtherAliasesDoNotWait) {
  std::atomic<int> slow_reads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TqelTraceSettings settings([&](const std::string& alias) {
    if (alias == "slow") {
      ++slow_reads;
      // The wait is bounded so that the test fails instead of hanging if "fast" had to wait for
      // "slow": the promise is set only after that lookup returns.
      released.wait_for(std::chrono::seconds(10));
    }
    return AnaRows();
  });
  std::vector<std::future<int32_t>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return settings.Lookup("slow", "ana", "x.y.z").trace_level;
    }));
  }
  // Not held up by the reading of "slow".
  EXPECT_EQ(settings.Lookup("fast", "ana", "x.y.z").trace_level, 2);
  release.set_value();
  for (auto& result : waiting) EXPECT_EQ(result.get(), 2);
  // However the four threads interleave, the first starts the reading and the others use its rows.
  EXPECT_EQ(slow_reads.load(), 1);
}

}  // namespace
}  // namespace qel
