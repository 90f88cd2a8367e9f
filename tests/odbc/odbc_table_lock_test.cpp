// The named lock over qelsys_mutex rows run for real on the test server: a second holder
// of a name waits for the first, two holders that both make the row still serialise,
// nested locks and unmatched unlocks count as they should, and a second name taken while
// one is held is locked too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "db/odbc/odbc_table_lock.h"
#include "foundation/exception.h"
#include "odbc/odbc_connection_fixture.h"

namespace qel::test {
namespace {

class OdbcTableLockTest : public OdbcTest {
 protected:
  void SetUp() override {
    OdbcTest::SetUp();
    static std::once_flag once;
    std::call_once(once, [] { Exec("create table if not exists qelsys_mutex (name varchar(100) not null primary key)"); });
  }

  static ComPtr<IqelConnection> OpenHolder() { return OpenOdbc("pg"); }

  // A name no earlier run of any process made a row for.
  static std::string FreshName(const char* what) {
    static std::atomic<int> serial{0};
    return std::string(what) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  // Waits (bounded) until `count` statements on the lock table wait for a lock.
  bool WaitForLockWaiters(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string waiting = Scalar(
          "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and query like '%qelsys' || "
          "'_mutex%'");
      // The server's view of the sessions holds still for a transaction: each look is its own.
      if (conn_->InTransaction()) conn_->Rollback();
      if (waiting == std::to_string(count)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Runs Lock on a thread of its own and tells when it returned.
class TableLockOnThread {
 public:
  TableLockOnThread(TOdbcTableLock& lock, std::string name)
      : thread_([this, &lock, name] {
          try {
            lock.Lock(name);
          } catch (...) {
            failure_ = std::current_exception();
          }
          locked_ = true;
        }) {}
  ~TableLockOnThread() {
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return locked_; }
  void Join() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::atomic<bool> locked_{false};
  std::exception_ptr failure_;
  std::thread thread_;
};

TEST_F(OdbcTableLockTest, SecondHolderWaitsForTheFirst) {
  const std::string name = FreshName("stock");
  TOdbcTableLock first(&OpenHolder);
  TOdbcTableLock second(&OpenHolder);
  // Once to make the row, once more where the row exists.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    first.Lock(name);
    TableLockOnThread waiter(second, name);
    EXPECT_TRUE(WaitForLockWaiters(1));
    EXPECT_FALSE(waiter.Returned());
    first.Unlock();
    waiter.Join();
    EXPECT_EQ(second.Depth(), 1);
    second.Unlock();
  }
  EXPECT_EQ(Scalar("select count(*) from qelsys_mutex where name = '" + name + "'"), "1");
}

// Both find no row and both insert it: the later insert fails when the earlier commits,
// and its next attempt locks the row the earlier one made.
TEST_F(OdbcTableLockTest, TwoHoldersMakingTheRowAtOnceStillSerialise) {
  const std::string name = FreshName("fresh");
  TOdbcTableLock first(&OpenHolder);
  TOdbcTableLock second(&OpenHolder);
  first.Lock(name);
  TableLockOnThread waiter(second, name);
  EXPECT_TRUE(WaitForLockWaiters(1));  // the second insert waits for the first's key
  EXPECT_FALSE(waiter.Returned());
  first.Unlock();
  waiter.Join();
  EXPECT_EQ(second.Depth(), 1);
  // Held now by the second: the first waits in turn.
  TableLockOnThread again(first, name);
  EXPECT_TRUE(WaitForLockWaiters(1));
  EXPECT_FALSE(again.Returned());
  second.ReleaseAll();
  again.Join();
  first.Unlock();
  EXPECT_EQ(Scalar("select count(*) from qelsys_mutex where name = '" + name + "'"), "1");
}

TEST_F(OdbcTableLockTest, NestedLocksCountAndUnlockNeverGoesBelowZero) {
  const std::string name = FreshName("nested");
  TOdbcTableLock first(&OpenHolder);
  TOdbcTableLock second(&OpenHolder);
  first.Unlock();  // nothing to undo
  EXPECT_EQ(first.Depth(), 0);
  first.Lock(name);
  first.Lock(name);
  first.Unlock();
  EXPECT_EQ(first.Depth(), 1);
  TableLockOnThread waiter(second, name);
  EXPECT_TRUE(WaitForLockWaiters(1));  // still held after one of two unlocks
  EXPECT_FALSE(waiter.Returned());
  first.Unlock();
  waiter.Join();
  first.Unlock();
  first.Unlock();
  EXPECT_EQ(first.Depth(), 0);
  second.Unlock();
  // A lock after the extra unlocks is a plain one: one unlock releases it.
  first.Lock(name);
  first.Unlock();
  second.Lock(name);
  EXPECT_EQ(second.Depth(), 1);
  second.Unlock();
}

// A second name taken while one is held is locked too, in the same transaction, also when
// its row is made then; both go with the last unlock.
TEST_F(OdbcTableLockTest, AnotherNameWhileOneIsHeldIsLockedToo) {
  const std::string held = FreshName("held");
  const std::string also = FreshName("also");
  TOdbcTableLock first(&OpenHolder);
  TOdbcTableLock second(&OpenHolder);
  first.Lock(held);
  first.Lock(also);
  TableLockOnThread waiter(second, also);
  EXPECT_TRUE(WaitForLockWaiters(1));
  EXPECT_FALSE(waiter.Returned());
  first.Unlock();
  EXPECT_TRUE(WaitForLockWaiters(1));  // one unlock of two: both names still held
  first.Unlock();
  waiter.Join();
  EXPECT_EQ(second.Depth(), 1);
  // The first name is free again.
  second.Lock(held);
  EXPECT_EQ(second.Depth(), 2);
  second.ReleaseAll();
  EXPECT_EQ(Scalar("select count(*) from qelsys_mutex where name in ('" + held + "', '" + also + "')"), "2");
}

TEST_F(OdbcTableLockTest, FailureNamesTheLock) {
  TOdbcTableLock broken([]() -> ComPtr<IqelConnection> { throw Exception("no second connection"); });
  try {
    broken.Lock("x");
    FAIL() << "locked";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error locking:no second connection");
  }
  EXPECT_EQ(broken.Depth(), 0);
}

}  // namespace
}  // namespace qel::test
