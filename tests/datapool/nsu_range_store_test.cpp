// The counters' range store on a real database: the table made when missing, first and
// later reservations, reservations from several connections at once that never overlap,
// the copy of a version-1 file's counters, and the counter manager drawing its ranges here.
#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "datapool/data_pool_fixture.h"
#include "datapool/nsu_range_store.h"
#include "server/counters/nsu_manager.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

class RangeStoreTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    SetDataPoolMaxDB(6);
  }
  void TearDown() override {
    SetDataPoolMaxDB(0);
    DataPoolTest::TearDown();
  }
  std::string Top(const std::string& name) {
    return ScalarA("select counter from qelsys_counters where name = '" + name + "'");
  }
};

TEST_F(RangeStoreTest, TheFirstReservationMakesTheRowAndLaterOnesRaiseIt) {
  TqelNsuRangeStore store;
  EXPECT_EQ(store.Reserve(alias_a_, "ORDERS", 100, 0), 100);
  EXPECT_EQ(Top("ORDERS"), "100");
  EXPECT_EQ(store.Reserve(alias_a_, "ORDERS", 200, 0), 300);
  EXPECT_EQ(store.Reserve(alias_a_, "INVOICES", 100, 5000), 5100);
  EXPECT_EQ(Top("ORDERS"), "300");
  EXPECT_EQ(Top("INVOICES"), "5100");
}

// A script's #RETURN asks for a number while its call holds a pooled connection: the
// reservation never waits for another connection of the pool, even when that was its only one.
TEST_F(RangeStoreTest, AReservationNeedsNoConnectionOfThePool) {
  SetDataPoolMaxDB(1);
  const ComPtr<IqelDataPool> caller = TqelDataPool::Create(nullptr, nullptr, 0);
  caller->SetDefaultAlias(alias_a_.c_str());
  const TqelConnectionLease held(*static_cast<TqelCustomDataPool*>(caller.Get()), alias_a_);
  auto reserved = std::async(std::launch::async, [this] { return TqelNsuRangeStore().Reserve(alias_a_, "HELD", 50, 0); });
  ASSERT_EQ(reserved.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(reserved.get(), 50);
  EXPECT_EQ(Top("HELD"), "50");
}

TEST_F(RangeStoreTest, ReservationsFromSeveralConnectionsAtOnceNeverOverlap) {
  constexpr int kThreads = 3, kEach = 10, kSize = 7;
  std::vector<std::future<std::vector<int32_t>>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [this] {
      TqelNsuRangeStore store;
      std::vector<int32_t> tops;
      for (int i = 0; i < kEach; ++i) tops.push_back(store.Reserve(alias_a_, "SHARED", kSize, 0));
      return tops;
    }));
  }
  std::vector<int32_t> tops;
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(120s), std::future_status::ready);
    for (int32_t top : worker.get()) tops.push_back(top);
  }
  std::sort(tops.begin(), tops.end());
  ASSERT_EQ(tops.size(), static_cast<size_t>(kThreads * kEach));
  // Ranges (top - size, top] of equal size are disjoint exactly when the tops are kSize apart.
  for (size_t i = 0; i < tops.size(); ++i)
    EXPECT_EQ(tops[i], static_cast<int32_t>((i + 1) * kSize)) << testing::PrintToString(tops);
  EXPECT_EQ(Top("SHARED"), std::to_string(kThreads * kEach * kSize));
}

TEST_F(RangeStoreTest, CountersAreCopiedOnlyIntoAnEmptyTable) {
  TqelNsuRangeStore store(alias_a_);
  store.CopyCounters({{"A", 10}, {"B", 20}});
  EXPECT_EQ(Top("A"), "10");
  EXPECT_EQ(Top("B"), "20");
  store.CopyCounters({{"C", 30}});
  EXPECT_EQ(ScalarA("select count(*) from qelsys_counters"), "2");
}

TEST_F(RangeStoreTest, TheCounterManagerDrawsItsRangesFromTheTable) {
  const std::string path = scratch_.Path() / "counters.nsulocal";
  auto store = std::make_shared<TqelNsuRangeStore>(alias_a_);
  {
    TNsuManager manager(path, 2, 0, 1000000, store);
    EXPECT_EQ(manager.GetNext(alias_a_, "orders", 0), 1);
    EXPECT_EQ(manager.GetNext(alias_a_, "orders", 0), 2);
    manager.StopWriter();
  }
  EXPECT_EQ(Top("ORDERS"), "100");
  // A second broker on the same database starts above the first one's range.
  TNsuManager second(path + ".other", 2, 0, 1000000, store);
  EXPECT_EQ(second.GetNext(alias_a_, "orders", 0), 101);
  second.StopWriter();
}

}  // namespace
}  // namespace qel::test
