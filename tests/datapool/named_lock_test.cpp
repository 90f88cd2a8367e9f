// Named locks on a real database: any text is a name (quotes and path-like names too), a
// second context waits for the first to unlock, and a kept lock lasts until the commit.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "datapool/data_pool_fixture.h"
#include "datapool/named_lock.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

class NamedLockTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    SetDataPoolMaxDB(4);
    // The context comes with its transaction already started, so tests can lock at once.
    pool_ = NewContext();
  }
  void TearDown() override {
    pool_.Reset();
    SetDataPoolMaxDB(0);
    DataPoolTest::TearDown();
  }
  ComPtr<IqelDataPool> NewContext() {
    ComPtr<IqelDataPool> pool = TqelDataPool::Create(nullptr, nullptr, 0);
    pool->SetDefaultAlias(alias_a_.c_str());
    pool->StartTransaction();
    return pool;
  }
  static ComPtr<IqelNamedLock> Lock(IqelDataPool& pool, const std::string& name) {
    ComPtr<IUnknown> unknown;
    // This only obtains the lock object. Nothing is held until the caller uses its Lock or
    // LockAndKeep.
    pool.Mutex(name.c_str(), unknown.Receive());
    return QueryAs<IqelNamedLock>(unknown.Get(), IID_IqelNamedLock);
  }
  // Another context locks the name on its own thread; the future is ready once it holds it.
  std::future<void> LockElsewhere(const std::string& name) {
    // Kept in a member so that the context outlives this function while the task still uses it.
    other_ = NewContext();
    // The name is captured by copy because the argument may be gone before the task ends. The
    // future's destructor waits for the task, so the first holder must let go of the lock before
    // the future leaves scope.
    return std::async(std::launch::async, [this, name] {
      ComPtr<IqelNamedLock> lock = Lock(*other_, name);
      lock->Lock();
      lock->Unlock();
    });
  }

  ComPtr<IqelDataPool> pool_;
  ComPtr<IqelDataPool> other_;
};

class NamedLockNameTest : public NamedLockTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(NamedLockNameTest, AnyTextIsJustAName) {
  const std::string name = GetParam();
  ComPtr<IqelNamedLock> lock = Lock(*pool_, name);
  lock->Lock();
  lock->Unlock();
  std::string quoted;
  // Doubles single quotes for the SQL literal, so it's becomes it''s.
  for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  EXPECT_EQ(ScalarA("select count(*) from qelsys_mutex where name = '" + quoted + "'"), "1");
  // Together the two counts show that the name was stored unchanged, that its row remains after
  // the unlock, and that the name made no other row.
  EXPECT_EQ(ScalarA("select count(*) from qelsys_mutex"), "1");
}

INSTANTIATE_TEST_SUITE_P(Names, NamedLockNameTest,
                         ::testing::Values("plain", "it's \"quoted\"", "../../etc/passwd",
                                           "x'); delete from qelsys_mutex; --", "#UNLOCK()"),
                         test::ParamName());

TEST_F(NamedLockTest, ASecondContextWaitsUntilTheFirstUnlocks) {
  ComPtr<IqelNamedLock> lock = Lock(*pool_, "invoices");
  lock->Lock();
  std::future<void> other = LockElsewhere("invoices");
  EXPECT_EQ(other.wait_for(500ms), std::future_status::timeout);
  lock->Unlock();
  // An assertion that ends the test, since get below would block on a task that is still waiting.
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  // Rethrows an exception from the other thread, which would otherwise go unnoticed.
  other.get();
}

TEST_F(NamedLockTest, AKeptLockLastsUntilTheTransactionEnds) {
  ComPtr<IqelNamedLock> lock = Lock(*pool_, "month-end");
  lock->LockAndKeep();
  lock->Unlock();  // left to the transaction
  std::future<void> other = LockElsewhere("month-end");
  // Still waiting although Unlock was called, so only the commit below can free the name.
  EXPECT_EQ(other.wait_for(500ms), std::future_status::timeout);
  pool_->Commit();
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  other.get();
  lock.Reset();  // nothing left to undo
}

TEST_F(NamedLockTest, ReleasingTheLockObjectUnlocks) {
  {
    // The transaction stays open past this scope, so it is the release of the object that frees
    // the name, not a commit.
    ComPtr<IqelNamedLock> lock = Lock(*pool_, "scoped");
    lock->Lock();
  }
  std::future<void> other = LockElsewhere("scoped");
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  other.get();
}

TEST_F(NamedLockTest, AnUnlockAfterTheTransactionEndedTouchesNothingElse) {
  ComPtr<IqelNamedLock> first = Lock(*pool_, "first");
  first->Lock();
  pool_->Commit();
  pool_->StartTransaction();
  ComPtr<IqelNamedLock> second = Lock(*pool_, "second");
  second->Lock();
  // The new transaction holds only "second", and this late unlock must not release it, as the
  // timeout below confirms.
  first->Unlock();  // its lock ended with the commit; "second" stays held
  std::future<void> other = LockElsewhere("second");
  EXPECT_EQ(other.wait_for(500ms), std::future_status::timeout);
  second->Unlock();
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  other.get();
}

}  // namespace
}  // namespace qel::test
