// The connection pool and the change logger on real embedded Firebird databases: the
// hand-over of one connection to waiters in order, the time-out, owners and intents,
// cleaning once per alias, the releaser, and change records read from the database's
// own keys and rows.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/change_log_files.h"
#include "db/connection_factory_registry.h"
#include "db/factory_pool.h"
#include "db/params.h"
#include "firebird/ib_connection_fixture.h"
#include "foundation/log_files.h"
#include "foundation/scratch_folder.h"
#include "recordset/date_time.h"

namespace qel::test {
namespace {

// The data source every connection of the dialect "FBPOOLTEST" opens.
TDataSourceInfo& PoolInfo() {
  // A function-local static gives the one object that SetUp fills and CreateConnection reads. The
  // factory takes no arguments when it is registered, so the data source has to reach it this way.
  static TDataSourceInfo info;
  return info;
}

class PoolTestFactory final : public RefCounted, public IqelConnectionFactory {
 public:
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  // The inner ComPtr takes a reference of its own from the one Open returned, and Detach passes
  // that reference to the caller. Without it the connection would lose its last reference when the
  // temporaries die at the end of the statement.
  void CreateConnection(const char* alias, int32_t, IqelConnection** result) override {
    *result = ComPtr<IqelConnection>(TqelIBConnection::Open(TextArg(alias).data(), PoolInfo()).Get()).Detach();
  }
};

class FirebirdPoolTest : public IBConnectionTest {
 protected:
  // The base SetUp runs first because Info() describes the database it prepares. The pool and log
  // settings below are process-wide, so TearDown puts each of them back.
  void SetUp() override {
    IBConnectionTest::SetUp();
    // The static initializer runs its lambda once per process, so later tests in the fixture don't
    // register the dialect again.
    static const bool registered = [] {
      RegisterConnectionFactory<PoolTestFactory>("FBPOOLTEST");
      return true;
    }();
    (void)registered;
    PoolInfo() = Info();
    // Whatever data source name is asked for, the reader answers with the test dialect, which
    // leads the pool to PoolTestFactory.
    SetDataSourceReader([](std::string_view, TDataSourceInfo& info) { info.DbType = "FBPOOLTEST"; });
    // With one connection per alias, a second owner has to wait; the tests of waiting and
    // hand-over rest on this.
    SetDataPoolMaxDB(1);
    static std::atomic<int> serial{0};
    // A new alias for each test (FBPOOL1, FBPOOL2 and so on) keeps one test from meeting the pool
    // entry or log file of another.
    alias_ = "FBPOOL" + std::to_string(++serial);
    logs_ = scratch_ / "logs/";
    SetChangeLogFolder(logs_);
    // The fixed time 2024-03-09 07:05:09.876 makes the folder name 20240309 and the record prefix
    // 07050987 predictable.
    SetChangeLogClock([] { return EncodeDate(2024, 3, 9) + EncodeTime(7, 5, 9, 876); });
    std::filesystem::create_directories(scratch_ / "trace");
    SetLogFolder(scratch_ / "trace/");
    OpenChangeLogFiles();
  }
  void TearDown() override {
    // Find gives null when the test never used the pool. Pooled connections are closed before the
    // base TearDown, while the database they are attached to is still there.
    if (TqelPooledConnectionFactory* factory = TqelFactoryPool::Instance().Find(alias_))
      factory->CloseAll();
    CloseChangeLogFiles();
    SetChangeLogClock(nullptr);
    SetChangeLogFolder("");
    SetDataSourceReader(nullptr);
    SetDataPoolMaxDB(0);
    SetDataPoolWaitTimeout(60000);
    SetCleanupOnFirstConnection(false);
    SetGlobalLogLevel(0);
    CloseAllLogs();
    IBConnectionTest::TearDown();
  }

  // The optional flag receives Acquire's result: true when the connection was newly handed to this
  // owner, false when the owner already held it.
  TqelConnectionItem* Take(const void* owner, int32_t intent = 0, bool* prepared = nullptr) {
    TqelConnectionItem* item = nullptr;
    const bool fresh = TqelFactoryPool::Instance().Acquire(owner, alias_, item, intent);
    if (prepared) *prepared = fresh;
    return item;
  }
  // The commit has to come before the release; a bare Release leaves the work to be rolled back.
  void GiveBack(TqelConnectionItem* item) {
    item->ChangeLogger->Commit();
    TqelFactoryPool::Instance().Release(item);
  }
  static std::string Read(const std::string& path) { return ReadFileBytes(path); }
  std::string TraceText() { return ReadAllFilesUnder(scratch_ / "trace"); }

  ScratchFolder scratch_;
  std::string logs_;
  std::string alias_;
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(FirebirdPoolTest, WaitersGetTheSameConnectionInArrivalOrder) {
  TqelConnectionItem* held = Take(&a_);
  const int32_t number = held->ConnectionNumber;
  EXPECT_TRUE(held->Connection->InTransaction());
  std::vector<const void*> served;
  std::mutex served_lock;
  auto waiter = [&](const void* owner) {
    bool prepared = false;
    TqelConnectionItem* item = Take(owner, 0, &prepared);
    {
      // The owner is recorded while it still holds the only connection, so the list shows the
      // order of hand-over. The mutex covers the vector that both threads append to.
      std::lock_guard guard(served_lock);
      served.push_back(owner);
    }
    EXPECT_EQ(item->ConnectionNumber, number);
    EXPECT_TRUE(prepared);
    EXPECT_TRUE(item->Connection->InTransaction());
    GiveBack(item);
  };
  std::thread b(waiter, &b_);
  // The pause lets the first waiter queue up before the second thread starts; the expected order
  // depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::thread c(waiter, &c_);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  GiveBack(held);
  b.join();
  c.join();
  EXPECT_EQ(served, (std::vector<const void*>{&b_, &c_}));
}

TEST_F(FirebirdPoolTest, TimeOutWithItsMessageThenTheConnectionIsIdle) {
  SetDataPoolWaitTimeout(300);
  TqelConnectionItem* held = Take(&a_);
  try {
    // The only connection belongs to another owner and nobody releases it, so this call blocks for
    // the 300 ms and then throws.
    Take(&b_);
    FAIL();
  } catch (const EDataPoolError& e) {
    EXPECT_EQ(e.Message(), "Timeout waiting for a free session. High level of concurrency");
  }
  GiveBack(held);
  EXPECT_EQ(held->RefCount, 0);
  EXPECT_EQ(Take(&c_), held);
  GiveBack(held);
}

TEST_F(FirebirdPoolTest, SameOwnerTwiceAndAnyIntent) {
  bool prepared = false;
  TqelConnectionItem* item = Take(&a_, 1, &prepared);
  EXPECT_TRUE(prepared);
  EXPECT_EQ(Take(&a_, 1, &prepared), item);
  EXPECT_FALSE(prepared);
  EXPECT_EQ(item->RefCount, 2);
  // This release only takes the count from 2 to 1. The connection stays with its owner until
  // GiveBack commits and drops the last one.
  TqelFactoryPool::Instance().Release(item);
  GiveBack(item);
  EXPECT_EQ(Take(&b_, 0), item);  // Firebird connections serve any intent
  GiveBack(item);
}

// A holder that gives its connection back with work it never committed nor rolled back
// (a path that ended without its rollback): the work is rolled back on the way back, so
// the next borrower gets the connection with nothing pending and cannot commit it.
TEST_F(FirebirdPoolTest, WorkLeftOpenIsRolledBackWhenTheConnectionComesBack) {
  Exec("create table STOCK(ID integer not null primary key, QTY integer)");
  Exec("insert into STOCK values(1, 10)");
  SetGlobalLogLevel(1);
  TqelConnectionItem* first = Take(&a_);
  ComPtr<IqelQuery> take;
  first->Connection->PrepareQuery("update STOCK set QTY = QTY - 3 where ID = 1", take.Receive());
  take->ExecSQL();
  take = nullptr;
  // GiveBack would commit here and leave QTY at 7, so the test calls Release directly.
  TqelFactoryPool::Instance().Release(first);  // neither committed nor rolled back

  bool prepared = false;
  TqelConnectionItem* next = Take(&b_, 0, &prepared);
  EXPECT_EQ(next, first);
  EXPECT_TRUE(prepared);
  EXPECT_EQ(Scalar(next->Connection.Get(), "select QTY from STOCK where ID = 1"), "10");
  GiveBack(next);
  // The fixture's own connection still reads 10 after the second holder's commit, so that commit
  // carried nothing over from the first.
  EXPECT_EQ(Scalar(conn_.Get(), "select QTY from STOCK where ID = 1"), "10");
  EXPECT_NE(TraceText().find("ROLLBACK_ON_RELEASE"), std::string::npos);
}

TEST_F(FirebirdPoolTest, CleaningOnceAndTheReleaser) {
  SetGlobalLogLevel(1);
  // Two connections are allowed, so the second owner gets its own instead of waiting on this same
  // thread.
  SetDataPoolMaxDB(2);
  SetCleanupOnFirstConnection(true);
  TqelConnectionItem* first = Take(&a_);
  TqelConnectionItem* second = Take(&b_);
  EXPECT_NE(first, second);
  GiveBack(first);
  GiveBack(second);
  FlushDataPools(true);
  GiveBack(Take(&c_));
  EXPECT_NE(TraceText().find("CONNECTION_CLEANING"), std::string::npos);
  TqelPooledConnectionFactory* factory = TqelFactoryPool::Instance().Find(alias_);
  // The limit is a fraction of a day: 1/86400000 is one millisecond, which the 20 ms sleep safely
  // exceeds.
  factory->SetIdleLimit(1.0 / 86400000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TqelFactoryPool::Instance().ReleaseIdle();
  EXPECT_EQ(factory->Count(), 0u);
  EXPECT_NE(TraceText().find("RELEASING_DBCONN"), std::string::npos);
}

TEST_F(FirebirdPoolTest, ChangeRecordsFromTheDatabasesKeysAndRows) {
  // The keys lie above 2147483647, so a key cut to 32 bits would show up in the expected records.
  Exec("create table ORDERS(ID bigint not null primary key, NAME varchar(20))");
  Exec("insert into ORDERS values(5000000001, 'a')");
  Exec("insert into ORDERS values(5000000002, 'a')");
  TqelConnectionItem* item = Take(&a_);
  ComPtr<TqelParams> params = TqelParams::Create(std::make_unique<TParams>());
  TParam& name = params->Params().Add("N", TFieldType::kBoolean);
  name.value = Variant(true);  // no parameter form for Booleans: the rows' keys are read
  // The statement is logged, not executed, so both rows are still there to be read. Its condition
  // names no key, and each matching row yields a record of its own.
  item->ChangeLogger->LogStatement(1, 0, 0, params.Get(), "delete from ORDERS where NAME = 'a' or :N = 'T'",
                                   alias_, 0, 0);
  // Here the condition itself gives the key. A record is written although the table has no row 7.
  item->ChangeLogger->LogStatement(1, 0, 0, nullptr, "update ORDERS set NAME = 'b' where ID = 7", alias_, 0, 0);
  GiveBack(item);
  // The first eight digits are the fixed clock cut to hundredths: 07:05:09.876 becomes 07050987.
  // The seven digits after this head count the records from 0 across both statements.
  const std::string head = "07050987" "0000000001";
  EXPECT_EQ(Read(logs_ + "20240309/" + alias_ + ".ORDERS.log"),
            "01d" + head + "0000000" "00" "00000000000" "00000000000;ID=5000000001\r\n"
            "01d" + head + "0000001" "00" "00000000000" "00000000000;ID=5000000002\r\n"
            "01u" + head + "0000002" "00" "00000000000" "00000000000;ID=7\r\n");

  item = Take(&a_);
  item->ChangeLogger->LogStatement(2, 0, 0, nullptr, "delete from ORDERS where ID = 8", alias_, 0, 0);
  // Rollback discards the pending record, so ID=8 must not reach the file. A new transaction is
  // then started because GiveBack commits.
  item->ChangeLogger->Rollback();
  item->ChangeLogger->StartTransaction();
  GiveBack(item);
  EXPECT_EQ(Read(logs_ + "20240309/" + alias_ + ".ORDERS.log").find("ID=8"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
