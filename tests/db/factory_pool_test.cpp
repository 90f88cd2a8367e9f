// The connection pool: lending per owner and intent, FIFO waits and their time-out, the
// checks on the way out and back, cleaning, the releaser, and the log lines.
#include "db/factory_pool.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "db/change_log_fixture.h"
#include "db/memory_connection.h"
#include "platform/debug_output.h"

namespace qel::test {
namespace {

using qel::testing::TMemoryDatabase;

class FactoryPoolTest : public ChangeLogFixture {
 protected:
  void SetUp() override {
    ChangeLogFixture::SetUp();
    qel::testing::RegisterMemoryConnections();
    TMemoryDatabase::Instance().Reset();
    SetDataSourceReader([](std::string_view alias, TDataSourceInfo& info) {
      info.DbType = alias.substr(0, 3) == "PG_" ? "POSTGRES" : "MEMORY";
    });
    SetDataPoolMaxDB(1);
    SetDataPoolWaitTimeout(60000);
    idle_limit_ = DataPoolIdleLimit();
    release_interval_ = DataPoolReleaseInterval();
    static std::atomic<int> serial{0};
    alias_ = "POOL" + std::to_string(++serial);
  }
  void TearDown() override {
    SetDataPoolIdleLimit(idle_limit_);
    SetDataPoolReleaseInterval(release_interval_);
    SetDataSourceReader(nullptr);
    SetDataPoolMaxDB(0);
    SetDataPoolWaitTimeout(60000);
    SetCleanupOnFirstConnection(false);
    ChangeLogFixture::TearDown();
  }

  TqelFactoryPool& Pool() { return TqelFactoryPool::Instance(); }
  TqelConnectionItem* Take(const void* owner, int32_t intent = 0, bool* prepared = nullptr) {
    TqelConnectionItem* item = nullptr;
    const bool fresh = Pool().Acquire(owner, alias_, item, intent);
    if (prepared) *prepared = fresh;
    return item;
  }
  // What a data pool does at the end of its request.
  void GiveBack(TqelConnectionItem* item) {
    item->ChangeLogger->Commit();
    Pool().Release(item);
  }

  // Every one of `count` connections is idle: as many owners each get one at once, held by
  // nobody else, and give it back.
  void ExpectAllLendableAtOnce(std::vector<int>& owners, std::size_t count) {
    std::vector<TqelConnectionItem*> lent;
    for (std::size_t i = 0; i < count; ++i) lent.push_back(Take(&owners[i]));
    for (TqelConnectionItem* item : lent) {
      EXPECT_EQ(item->RefCount, 1);
      GiveBack(item);
    }
  }

  // Waits up to 5 s until the alias has `count` connections.
  bool WaitForCount(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Pool().Find(alias_)->Count() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string alias_;
  int a_ = 0, b_ = 0, c_ = 0, d_ = 0;  // owner identities
  uint64_t idle_limit_ = 0;
  uint32_t release_interval_ = 0;
};

TEST_F(FactoryPoolTest, OwnerAskingAgainGetsItsConnectionCounted) {
  bool prepared = false;
  TqelConnectionItem* first = Take(&a_, 0, &prepared);
  EXPECT_TRUE(prepared);
  EXPECT_TRUE(first->Connection->InTransaction());
  EXPECT_TRUE(first->Connection->GetPooled());
  TqelConnectionItem* second = Take(&a_, 0, &prepared);
  EXPECT_FALSE(prepared);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->RefCount, 2);
  Pool().Release(first);
  EXPECT_EQ(first->RefCount, 1);
  EXPECT_EQ(first->Owner, &a_);
  GiveBack(first);
  EXPECT_EQ(first->RefCount, 0);
  EXPECT_EQ(first->Owner, nullptr);
  try {
    Pool().Release(first);
    FAIL();
  } catch (const EDataPoolError& e) {
    EXPECT_EQ(e.Message(), "!Logical error releasing connection. RefCount<0!");
  }
}

TEST_F(FactoryPoolTest, WaitersAreServedInArrivalOrderWithTheSameConnection) {
  TqelConnectionItem* held = Take(&a_);
  const int32_t number = held->ConnectionNumber;
  std::vector<const void*> served;
  std::mutex served_lock;
  auto waiter = [&](const void* owner) {
    bool prepared = false;
    TqelConnectionItem* item = Take(owner, 0, &prepared);
    {
      std::lock_guard guard(served_lock);
      served.push_back(owner);
      EXPECT_EQ(item->ConnectionNumber, number);
      EXPECT_TRUE(prepared);  // handed over: its transaction was started for this owner
      EXPECT_TRUE(item->Connection->InTransaction());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GiveBack(item);
  };
  std::thread b(waiter, &b_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread c(waiter, &c_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread d(waiter, &d_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  GiveBack(held);
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(served, (std::vector<const void*>{&b_, &c_, &d_}));
  EXPECT_EQ(Pool().Find(alias_)->Count(), 1u);
}

TEST_F(FactoryPoolTest, WaitEndsWithTheTimeOutAndLeavesNoTrace) {
  SetDataPoolWaitTimeout(200);
  TqelConnectionItem* held = Take(&a_);
  const auto start = std::chrono::steady_clock::now();
  try {
    Take(&b_);
    FAIL();
  } catch (const EDataPoolError& e) {
    EXPECT_EQ(e.Message(), "Timeout waiting for a free session. High level of concurrency");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  GiveBack(held);
  EXPECT_EQ(held->RefCount, 0);  // idle, not handed to the departed waiter
  EXPECT_EQ(held->Owner, nullptr);
  bool prepared = false;
  EXPECT_EQ(Take(&c_, 0, &prepared), held);
  EXPECT_TRUE(prepared);
  GiveBack(held);
}

TEST_F(FactoryPoolTest, IdleConnectionsServeTheirOwnIntentOrAny) {
  SetDataPoolMaxDB(2);
  TMemoryDatabase::Instance().access_intent = 0;  // connections keep the intent asked for
  TqelConnectionItem* for_one = Take(&a_, 1);
  GiveBack(for_one);
  TqelConnectionItem* for_zero = Take(&b_, 0);
  EXPECT_NE(for_zero, for_one);
  GiveBack(for_zero);
  EXPECT_EQ(Take(&c_, 1), for_one);
  GiveBack(for_one);

  alias_ += "ANY";
  TMemoryDatabase::Instance().access_intent = kAnyAccessIntent;
  TqelConnectionItem* any = Take(&a_, 1);
  GiveBack(any);
  EXPECT_EQ(Take(&b_, 0), any);
  GiveBack(any);
}

TEST_F(FactoryPoolTest, CleanupRunsOnceOnTheFirstConnectionOfEachAlias) {
  SetDataPoolMaxDB(2);
  SetCleanupOnFirstConnection(true);
  TqelConnectionItem* first = Take(&a_);
  TqelConnectionItem* second = Take(&b_);
  GiveBack(first);
  GiveBack(second);
  GiveBack(Take(&c_));
  EXPECT_EQ(TMemoryDatabase::Instance().cleanups, 1);
  alias_ += "B";
  GiveBack(Take(&a_));
  EXPECT_EQ(TMemoryDatabase::Instance().cleanups, 2);
}

TEST_F(FactoryPoolTest, FlushMarksEveryConnectionForCleaningOnItsNextReturn) {
  SetGlobalLogLevel(1);
  SetDataPoolMaxDB(2);
  TqelConnectionItem* first = Take(&a_);
  TqelConnectionItem* second = Take(&b_);
  GiveBack(first);
  FlushDataPools(true);
  EXPECT_TRUE(first->NeedsCleaning);
  const int closed = TMemoryDatabase::Instance().closed;
  GiveBack(second);
  GiveBack(Take(&c_));
  GiveBack(Take(&c_));
  EXPECT_EQ(TMemoryDatabase::Instance().closed - closed, 2);
  EXPECT_FALSE(first->NeedsCleaning);
  EXPECT_FALSE(second->NeedsCleaning);
  std::string trace = TraceText();
  int cleanings = 0;
  for (std::size_t at = trace.find("CONNECTION_CLEANING"); at != std::string::npos;
       at = trace.find("CONNECTION_CLEANING", at + 1))
    ++cleanings;
  EXPECT_EQ(cleanings, 2);
  SetGlobalLogLevel(0);
}

TEST_F(FactoryPoolTest, FailedCheckOnReturnReconnects) {
  SetGlobalLogLevel(1);
  TqelConnectionItem* item = Take(&a_);
  TMemoryDatabase::Instance().fail_check = true;
  const int opened = TMemoryDatabase::Instance().opened;
  GiveBack(item);
  EXPECT_EQ(TMemoryDatabase::Instance().opened - opened, 1);
  EXPECT_FALSE(item->NeedsCleaning);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("TEST_ERROR"), std::string::npos);
  EXPECT_NE(trace.find("CONNECTION_CLEANING"), std::string::npos);
  SetGlobalLogLevel(0);
}

TEST_F(FactoryPoolTest, FailedCheckOnLendingDropsTheConnection) {
  GiveBack(Take(&a_));
  TMemoryDatabase::Instance().fail_check = true;
  EXPECT_THROW(Take(&b_), Exception);
  EXPECT_EQ(Pool().Find(alias_)->Count(), 0u);
  TMemoryDatabase::Instance().fail_check = false;
  GiveBack(Take(&b_));
}

TEST_F(FactoryPoolTest, WorkLeftOpenIsRolledBackBeforeTheNextBorrower) {
  TqelConnectionItem* item = Take(&a_);
  ASSERT_TRUE(item->Connection->InTransaction());
  Pool().Release(item);  // its holder never ended the transaction
  EXPECT_FALSE(item->Connection->InTransaction());
  TqelConnectionItem* next = Take(&b_);
  EXPECT_EQ(next, item);  // the same connection, lent again without the old work
  GiveBack(next);
  EXPECT_EQ(Pool().Find(alias_)->Count(), 1u);
}

TEST_F(FactoryPoolTest, AWaiterGetsAConnectionLeftInTransactionRolledBack) {
  TqelConnectionItem* held = Take(&a_);
  TqelConnectionItem* got = nullptr;
  std::thread b([&] {
    got = Take(&b_);
    GiveBack(got);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Pool().Release(held);  // its holder never ended the transaction
  b.join();
  EXPECT_EQ(got, held);
}

TEST_F(FactoryPoolTest, UnknownDriverIsNamed) {
  alias_ = "PG_SALES";
  TqelConnectionItem* item = nullptr;
  try {
    Pool().Acquire(&a_, alias_, item, 0);
    FAIL();
  } catch (const EDataPoolError& e) {
    EXPECT_EQ(e.Message(), "Could not find a driver for PG_SALES(POSTGRES)");
  }
  EXPECT_EQ(Pool().Find(alias_), nullptr);
}

TEST_F(FactoryPoolTest, UnreachableDatabaseLeavesNothingInThePool) {
  TMemoryDatabase::Instance().fail_open = true;
  EXPECT_THROW(Take(&a_), Exception);
  EXPECT_EQ(Pool().Find(alias_)->Count(), 0u);
}

TEST_F(FactoryPoolTest, ReleaserFreesConnectionsIdlePastTheLimit) {
  SetGlobalLogLevel(1);
  SetDataPoolMaxDB(2);
  TqelConnectionItem* busy = Take(&a_);
  GiveBack(Take(&b_));
  TqelPooledConnectionFactory* factory = Pool().Find(alias_);
  factory->ReleaseIdle();
  factory->SetIdleLimit(0);
  factory->ReleaseIdle();
  EXPECT_EQ(factory->Count(), 2u);  // no idle limit: nothing is ever released
  factory->SetIdleLimit(1.0 / 86400000);  // one millisecond
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Pool().ReleaseIdle();
  EXPECT_EQ(factory->Count(), 1u);
  EXPECT_NE(TraceText().find("RELEASING_DBCONN"), std::string::npos);
  GiveBack(busy);
  SetGlobalLogLevel(0);
}

TEST_F(FactoryPoolTest, TheReleaserClosesConnectionsIdleForTheIdleLimitByItself) {
  SetGlobalLogLevel(1);
  SetDataPoolMaxDB(3);
  SetDataPoolIdleLimit(100);  // before the alias's first connection: its factory takes it
  SetDataPoolReleaseInterval(20);
  TqelConnectionItem* busy = Take(&a_);
  TqelConnectionItem* idle_one = Take(&b_);
  TqelConnectionItem* idle_two = Take(&c_);
  GiveBack(idle_one);
  GiveBack(idle_two);
  EXPECT_TRUE(WaitForCount(1));  // the busy one stays however long it is held
  EXPECT_EQ(busy->RefCount, 1);
  EXPECT_NE(TraceText().find("RELEASING_DBCONN"), std::string::npos);
  GiveBack(busy);
  EXPECT_TRUE(WaitForCount(0));
  SetGlobalLogLevel(0);
}

TEST_F(FactoryPoolTest, AZeroIdleLimitKeepsIdleConnectionsOpen) {
  SetDataPoolIdleLimit(0);
  SetDataPoolReleaseInterval(10);
  GiveBack(Take(&a_));
  Pool().ReleaseIdle();
  EXPECT_EQ(Pool().Find(alias_)->Count(), 1u);
}

TEST_F(FactoryPoolTest, TheOldestIdleConnectionIsLentFirst) {
  SetDataPoolMaxDB(3);
  TqelConnectionItem* first = Take(&a_);
  TqelConnectionItem* second = Take(&b_);
  GiveBack(second);
  GiveBack(first);
  EXPECT_EQ(Take(&c_), first);  // the younger one is left to grow idle
  GiveBack(first);
  EXPECT_EQ(Take(&d_), first);
  GiveBack(first);
  EXPECT_EQ(Pool().Find(alias_)->Count(), 2u);
}

// A connection passed from owner to owner answers only its present owner: the entry its
// last loan left behind is reused for the next one, never left pointing at the old owner.
TEST_F(FactoryPoolTest, AConnectionLentAgainAnswersOnlyItsNewOwner) {
  SetDataPoolMaxDB(2);
  TqelConnectionItem* first = Take(&a_);
  GiveBack(first);
  EXPECT_EQ(Take(&b_), first);
  bool prepared = false;
  TqelConnectionItem* other = Take(&a_, 0, &prepared);  // a's old connection is b's now
  EXPECT_TRUE(prepared);
  EXPECT_NE(other, first);
  EXPECT_EQ(first->Owner, &b_);
  EXPECT_EQ(Take(&b_), first);  // b's own, one more reference
  Pool().Release(first);
  GiveBack(first);
  GiveBack(other);
  // Round after round, each owner gets a connection of its own and the oldest idle first.
  for (int round = 0; round < 50; ++round) {
    TqelConnectionItem* x = Take(round % 2 ? &c_ : &d_);
    TqelConnectionItem* y = Take(round % 2 ? &d_ : &c_);
    ASSERT_EQ(x, first);
    ASSERT_EQ(y, other);
    GiveBack(y);
    GiveBack(x);
  }
  EXPECT_EQ(Pool().Find(alias_)->Count(), 2u);
}

TEST_F(FactoryPoolTest, ManyOwnersAtOnceNeverShareAConnection) {
  SetDataPoolMaxDB(3);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<int> owners(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const void* owner = &owners[static_cast<size_t>(t)];
      for (int round = 0; round < kRounds; ++round) {
        TqelConnectionItem* item = Take(owner);
        TqelConnectionItem* again = Take(owner);  // the owner's own, one more reference
        Pool().AddReference(item);
        if (again != item || item->Owner != owner || item->RefCount != 3) ++wrong;
        Pool().Release(item);
        Pool().Release(again);
        GiveBack(item);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(Pool().Find(alias_)->Count(), 3u);
  // All idle again: each of them can be lent.
  ExpectAllLendableAtOnce(owners, 3);
}

// Many threads against a small pool: never more connections than MaxDB, never one lent to
// two owners at once, and every borrower that waits is served by a connection given back
// (a wait lost between a return and a waiter would end by the time-out).
TEST_F(FactoryPoolTest, ThreadsBeyondMaxDBShareItWithoutALostWait) {
  constexpr int32_t kMaxDB = 2;
  SetDataPoolMaxDB(kMaxDB);
  SetDataPoolWaitTimeout(5000);
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<int> owners(kThreads);
  std::mutex lent_lock;
  std::set<TqelConnectionItem*> lent;
  std::atomic<int> wrong{0};
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const void* owner = &owners[static_cast<size_t>(t)];
      for (int round = 0; round < kRounds; ++round) {
        TqelConnectionItem* item = nullptr;
        try {
          item = Take(owner);
        } catch (const EDataPoolError&) {
          ++timeouts;
          return;
        }
        {
          std::lock_guard guard(lent_lock);
          if (!lent.insert(item).second || lent.size() > static_cast<size_t>(kMaxDB)) ++wrong;
        }
        if (item->Owner != owner || item->RefCount != 1) ++wrong;
        if (round % 3 == 0) std::this_thread::yield();
        {
          std::lock_guard guard(lent_lock);
          lent.erase(item);
        }
        GiveBack(item);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(timeouts.load(), 0);
  TqelPooledConnectionFactory* factory = Pool().Find(alias_);
  EXPECT_LE(factory->Count(), static_cast<size_t>(kMaxDB));
  // Every connection came back idle.
  ExpectAllLendableAtOnce(owners, factory->Count());
}

// However the idle connections came back, and after some among them were freed by the
// releaser, they are lent strictly oldest first.
TEST_F(FactoryPoolTest, IdleConnectionsAreLentOldestFirstWhateverOrderTheyCameBackIn) {
  constexpr int kCount = 12;
  SetDataPoolMaxDB(kCount);
  std::vector<int> owners(2 * kCount);
  std::vector<TqelConnectionItem*> items;
  for (int i = 0; i < kCount; ++i) items.push_back(Take(&owners[static_cast<size_t>(i)]));
  TqelPooledConnectionFactory* factory = Pool().Find(alias_);
  // Every other one (by age) comes back first, in a scrambled order, and grows idle.
  const int early[] = {6, 0, 10, 4, 8, 2};
  const int late[] = {5, 11, 1, 9, 3, 7};
  for (const int i : early) GiveBack(items[static_cast<size_t>(i)]);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  factory->SetIdleLimit(200.0 / 86400000);  // 200 ms
  for (const int i : late) GiveBack(items[static_cast<size_t>(i)]);
  factory->ReleaseIdle();
  ASSERT_EQ(factory->Count(), static_cast<size_t>(kCount / 2));
  factory->SetIdleLimit(0);
  int32_t last = 0;
  for (int i = 0; i < kCount / 2; ++i) {
    TqelConnectionItem* item = Take(&owners[static_cast<size_t>(kCount + i)]);
    EXPECT_EQ(item, items[static_cast<size_t>(2 * i + 1)]);
    EXPECT_GT(item->ConnectionNumber, last);
    last = item->ConnectionNumber;
  }
  for (int i = 0; i < kCount / 2; ++i) GiveBack(items[static_cast<size_t>(2 * i + 1)]);
}

// Connections given back on other threads are lent oldest first like any idle one.
TEST_F(FactoryPoolTest, ReturnsFromOtherThreadsAreLentOldestFirst) {
  SetDataPoolMaxDB(3);
  TqelConnectionItem* first = Take(&a_);
  TqelConnectionItem* second = Take(&b_);
  std::thread([&] { GiveBack(second); }).join();
  std::thread([&] { GiveBack(first); }).join();
  EXPECT_EQ(Take(&c_), first);
  EXPECT_EQ(Take(&d_), second);
  EXPECT_EQ(Pool().Find(alias_)->Count(), 2u);
  GiveBack(first);
  GiveBack(second);
}

// A close that meets connections being given back frees each of them, whichever comes
// first: none stays in the pool after its last holder is gone.
TEST_F(FactoryPoolTest, CloseAllAmidReturnsFreesEveryConnection) {
  constexpr int kHolders = 4;
  SetDataPoolMaxDB(kHolders);
  std::vector<int> owners(kHolders);
  TqelPooledConnectionFactory* factory = nullptr;
  for (int round = 0; round < 40; ++round) {
    std::vector<TqelConnectionItem*> items;
    for (int h = 0; h < kHolders; ++h) items.push_back(Take(&owners[static_cast<size_t>(h)]));
    factory = Pool().Find(alias_);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int h = 0; h < kHolders; ++h) {
      threads.emplace_back([&, h] {
        ++started;
        while (started.load() < kHolders + 1) std::this_thread::yield();
        GiveBack(items[static_cast<size_t>(h)]);
      });
    }
    ++started;
    while (started.load() < kHolders + 1) std::this_thread::yield();
    if (round % 2) std::this_thread::yield();
    factory->CloseAll();
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(factory->Count(), 0u) << "round " << round;
  }
}

TEST_F(FactoryPoolTest, LogLinesOfNewAndDestroyedConnections) {
  SetDataPoolMaxDB(1);
  TqelConnectionItem* item = Take(&a_);
  const std::string number = std::to_string(item->ConnectionNumber);
  GiveBack(item);
  Pool().Find(alias_)->CloseAll();
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("NEW_CONNECTION ID:" + number + " CNT:"), std::string::npos);
  EXPECT_NE(trace.find(" MAIN:1"), std::string::npos);
  EXPECT_NE(trace.find("DESTROY_CONNECTION ID:" + number + " CNT:"), std::string::npos);
}

TEST_F(FactoryPoolTest, CloseAllFreesBusyConnectionsWhenGivenBack) {
  SetDataPoolMaxDB(2);
  TqelConnectionItem* busy = Take(&a_);
  GiveBack(Take(&b_));
  TqelPooledConnectionFactory* factory = Pool().Find(alias_);
  factory->CloseAll();
  EXPECT_EQ(factory->Count(), 1u);
  EXPECT_TRUE(busy->Connection->InTransaction());  // its holder still works
  GiveBack(busy);
  EXPECT_EQ(factory->Count(), 0u);
}

}  // namespace
}  // namespace qel::test
