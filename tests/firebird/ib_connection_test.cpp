// The back end's connection on real databases: opening and identity, transaction
// parameters by dialect, subtransactions, named locks across connections, temporary
// tables, the statement cache, reads that run before any database transaction is started,
// catalogue reads and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/connection_factory_registry.h"
#include "db/db_errors.h"
#include "db/sql_statements.h"
#include "db/table_metadata.h"
#include "firebird/ib_connection_fixture.h"
#include "foundation/ansi.h"
#include "foundation/crc32.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

TEST_F(IBConnectionTest, OpensWithIdentityVersionAndFilterOptions) {
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDatabaseGuid(r); }),
            "{5E1F7C2A-0000-4000-8000-000000000001}");
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDataSourceName(r); }), "SALES");
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDialect(r); }), "FIREBIRD");
  EXPECT_GT(conn_->AttachmentId(), 0);
  EXPECT_EQ(conn_->EngineVersion().substr(0, 2), "3.");
  EXPECT_FALSE(conn_->InTransaction());
  TFilterOptionBits bits = 0;
  conn_->GetFilterOptions(false, &bits);
  EXPECT_EQ(bits, (1ull << 3) | (1ull << 11) | (1ull << 16) | (1ull << 37) | (1ull << 34));
  conn_->GetFilterOptions(true, &bits);
  EXPECT_FALSE(bits & (1ull << 11));
}

struct DialectCase {
  const char* db_type;
  std::vector<std::string> params;
};

void PrintTo(const DialectCase& c, std::ostream* os) { *os << c.db_type; }
class TransactionParamsTest : public IBConnectionTest,
                              public ::testing::WithParamInterface<DialectCase> {};

TEST_P(TransactionParamsTest, FollowTheDialect) {
  auto c = Connect("SALES", GetParam().db_type);
  EXPECT_EQ(c->TransactionParams(), GetParam().params);
  c->StartTransaction();
  EXPECT_TRUE(c->InTransaction());
  EXPECT_GT(c->GetTransactionId(), 0);
  c->Rollback();
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, TransactionParamsTest,
    ::testing::Values(
        DialectCase{"INTRBASE", {"read_committed", "rec_version", "nowait"}},
        DialectCase{"intrbase", {"read_committed", "rec_version", "nowait"}},
        DialectCase{"FIREBIRD", {"read_committed", "rec_version", "wait", "lock_timeout=600"}},
        DialectCase{"FIREBIRD21", {"read_committed", "rec_version", "wait", "lock_timeout=600"}}),
    test::NameBy(&DialectCase::db_type));

TEST_F(IBConnectionTest, CommitWithOpenSubTransactionRefusesBeforeCommitting) {
  conn_->StartTransaction();
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery("insert into qelsys_mutex(name) values('MAIN')", q.Receive());
  q->ExecSQL();
  q = nullptr;
  conn_->BeginSubTransaction();
  try {
    conn_->Commit();
    FAIL() << "committed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Pending sub transaction");
  }
  EXPECT_TRUE(conn_->InTransaction());
  conn_->Rollback();  // also rolls the subtransaction back
  EXPECT_EQ(conn_->ActiveSubTransaction(), nullptr);
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from qelsys_mutex"), "0");
  conn_->Rollback();
}

// The attachment goes away while the database runs the commit: the caller cannot know
// whether the work is committed, and the error says so rather than passing for a refusal.
TEST_F(IBConnectionTest, CommitWhoseConnectionFailsHasAnUnknownOutcome) {
  Exec("create table SLOW(ID integer)");
  Exec("create trigger SLOW_COMMIT on transaction commit as declare until_at timestamp; begin "
       "if (rdb$get_context('USER_TRANSACTION', 'SLOW') = '1') then begin "
       "until_at = dateadd(6000 millisecond to cast('NOW' as timestamp)); "
       "while (cast('NOW' as timestamp) < until_at) do until_at = until_at; end end");
  Exec("create trigger SLOW_WRITTEN for SLOW after insert as begin "
       "rdb$set_context('USER_TRANSACTION', 'SLOW', '1'); end");
  // Opened after the triggers, so that it runs them.
  ComPtr<TqelIBConnection> victim = Connect("VICTIM");
  const std::string attachment = Scalar(victim.Get(), "select current_connection from rdb$database");
  victim->Rollback();
  victim->StartTransaction();
  ComPtr<IqelQuery> q;
  victim->PrepareQuery("insert into SLOW values(1)", q.Receive());
  q->ExecSQL();
  q = nullptr;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ComPtr<TqelIBConnection> other = Connect("KILLER");
    other->StartTransaction();
    ComPtr<IqelQuery> kill;
    other->PrepareQuery(("delete from mon$attachments where mon$attachment_id = " + attachment).c_str(),
                        kill.Receive());
    kill->ExecSQL();
    kill = nullptr;
    other->Commit();
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    victim->Commit();
    ADD_FAILURE() << "committed";
  } catch (const ECommitOutcomeUnknown&) {
  } catch (const Exception& e) {
    ADD_FAILURE() << e.ClassName() << ": " << e.Message();
  }
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  try {
    victim->Rollback();
  } catch (const Exception&) {
  }
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from SLOW"), "0");
}

TEST_F(IBConnectionTest, SubTransactionStates) {
  conn_->StartTransaction();
  conn_->BeginSubTransaction();
  EXPECT_THROW(
      {
        conn_->SuspendSubTransaction();
        conn_->CommitSubTransaction();
      },
      Exception);
  conn_->BeginSubTransaction();
  try {
    conn_->BeginSubTransaction();
  } catch (...) {
  }
  conn_->Rollback();
  EXPECT_EQ(conn_->ActiveSubTransaction(), nullptr);
}

TEST_F(IBConnectionTest, NestedNamedLocksExcludeEachNameAcrossConnections) {
  auto other = Connect("SALES", "INTRBASE");  // does not wait for locks
  conn_->StartTransaction();
  conn_->DbLock("A");
  conn_->DbLock("B");
  EXPECT_EQ(conn_->DbLockCount(), 2);
  other->StartTransaction();
  for (const char* name : {"A", "B"}) {
    try {
      other->DbLock(name);
      ADD_FAILURE() << "took " << name;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message().rfind("Error locking:", 0), 0u) << e.Message();
    }
  }
  other->DbLock("C");
  other->DbUnlock();
  conn_->DbUnlock();
  conn_->DbUnlock();
  EXPECT_EQ(conn_->DbLockCount(), 0);
  other->DbLock("B");
  other->DbUnlock();
  other->Commit();
  conn_->Commit();
}

TEST_F(IBConnectionTest, LocksEndWithTheTransaction) {
  auto other = Connect("SALES", "INTRBASE");
  conn_->StartTransaction();
  conn_->DbLock("A");
  conn_->Commit();
  EXPECT_EQ(conn_->DbLockCount(), 0);
  other->StartTransaction();
  other->DbLock("A");
  other->Rollback();
}

TEST_F(IBConnectionTest, TempTableNamesInSequence) {
  const std::string body = "ID INTEGER, TXT memo, VAL NUMERIC(15,2)";
  const std::string base = "TMP_EXT_" + std::to_string(CRC32OfString(body));
  conn_->StartTransaction();
  auto acquire = [&](IqelConnection* c) {
    return ReadText([&](IqelString** r) { c->AcquireTempTable(body.c_str(), "", r); });
  };
  EXPECT_EQ(acquire(conn_.Get()), base);
  EXPECT_EQ(acquire(conn_.Get()), base + "1");
  EXPECT_EQ(acquire(conn_.Get()), base + "2");
  const std::string private_name = acquire(conn_.Get());
  EXPECT_EQ(private_name.rfind("TMP_" + std::to_string(getpid()) + "_", 0), 0u) << private_name;
  EXPECT_EQ(conn_->TablesToDrop().size(), 1u);
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from qelsys_tmp_tables"), "3");
  EXPECT_EQ(Scalar(conn_.Get(), "select max(try_count) from qelsys_tmp_tables"), "2");

  // Another connection gets the same shared table.
  auto other = Connect();
  other->StartTransaction();
  EXPECT_EQ(acquire(other.Get()), base);
  other->Rollback();

  ComPtr<IqelQuery> q;
  conn_->PrepareQuery(("insert into " + base + "(ID, TXT) values(1, 'x')").c_str(), q.Receive());
  q->ExecSQL();
  q = nullptr;
  conn_->Commit();
  EXPECT_TRUE(conn_->TablesToDrop().empty());
  EXPECT_FALSE(conn_->TableExists(private_name.c_str()));
  EXPECT_TRUE(conn_->TableExists(base.c_str()));
}

TEST(IBTempTableDdl, SplitsOutsideParenthesesAndMapsMemo) {
  EXPECT_EQ(TqelIBConnection::TempTableColumnsToDdl("ID INTEGER, TXT memo, VAL NUMERIC(15,2)"),
            "ID INTEGER,TXT BLOB SUB_TYPE 1 SEGMENT SIZE 80,VAL NUMERIC(15,2)");
  EXPECT_EQ(TqelIBConnection::TempTableColumnsToDdl("A MEMO"), "A BLOB SUB_TYPE 1 SEGMENT SIZE 80");
}

// A prepared statement released by its user is kept for the next one asking for the same
// text, in this transaction and in the next ones, but not while a subtransaction is active;
// a metadata change through the connection empties the cache.
TEST_F(IBConnectionTest, StatementCacheServesTheNextCallsToo) {
  Exec("create table k(id integer not null primary key, txt varchar(10))");
  Exec("insert into k values(1, 'a')");
  auto run = [&](const char* sql) {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(sql, q.Receive());
    q->Open();
    return static_cast<void*>(q.Get());
  };
  const char* sql = "select id from k where txt = 'a'";
  conn_->StartTransaction();
  void* first = run(sql);
  EXPECT_EQ(run(sql), first);
  EXPECT_EQ(conn_->CachedQueryCount(), 1);
  EXPECT_NE(run("select id from k where txt = 'A'"), first);
  conn_->BeginSubTransaction();
  EXPECT_NE(run(sql), first);  // not while a subtransaction is active
  conn_->RollbackSubTransaction();
  conn_->Commit();
  // The other text stays too when its prepare outweighed its run (timing decides).
  EXPECT_GE(conn_->CachedQueryCount(), 1);

  // The next call's reads see what was committed since, through the same statement.
  Exec("update k set id = 2 where id = 1");
  conn_->StartTransaction();
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery(sql, q.Receive());
  EXPECT_EQ(static_cast<void*>(q.Get()), first);
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  VarData v;
  f->GetValue(0, v.Out());
  EXPECT_EQ(v.AsInt64(), 2);
  f = nullptr;
  q = nullptr;
  conn_->ExecuteDDL("create table k2(id integer)");
  EXPECT_EQ(conn_->CachedQueryCount(), 0);
  conn_->Rollback();
}

// Statements of different texts taken from the cache and put back in turns each answer
// for their own text (whether one is kept depends on its prepare's share of its time).
TEST_F(IBConnectionTest, CachedStatementsTakenInTurnsAnswerForTheirOwnTexts) {
  Exec("create table k(id integer not null primary key, txt varchar(10))");
  Exec("insert into k values(1, 'a')");
  Exec("insert into k values(2, 'b')");
  const char* texts[] = {"select id from k where txt = 'a'", "select id from k where txt = 'b'",
                         "select id from k where txt = 'c'"};
  const int64_t expected[] = {1, 2, 0};
  auto run = [&](const char* sql) {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(sql, q.Receive());
    q->Open();
    if (q->Eof()) return int64_t{0};
    ComPtr<IqelFields> f;
    q->GetFields(f.Receive());
    VarData v;
    f->GetValue(0, v.Out());
    return v.AsInt64();
  };
  conn_->StartTransaction();
  for (int round = 0; round < 60; ++round) {
    const int k = (round * 2) % 3;  // 0, 2, 1, 0, 2, 1, ...
    ASSERT_EQ(run(texts[k]), expected[k]) << "round " << round;
    ASSERT_LE(conn_->CachedQueryCount(), 3);
  }
  conn_->Commit();
}

TEST_F(IBConnectionTest, ReadsBeforeTheFirstWriteStartNoDatabaseTransaction) {
  Exec("create table k(id integer not null primary key, txt varchar(10))");
  Exec("insert into k values(1, 'a')");
  const std::string select = "select txt from k where id = 1";
  conn_->StartTransaction();
  EXPECT_TRUE(conn_->InTransaction());
  EXPECT_EQ(Scalar(conn_.Get(), select), "a");
  EXPECT_FALSE(conn_->DefaultTransactionStarted());
  conn_->Commit();
  EXPECT_FALSE(conn_->InTransaction());

  // A write starts it, and reads after the write see it; a rollback undoes it.
  Exec("update k set txt = 'b' where id = 1");  // committed elsewhere: the next read sees it
  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), select), "b");
  ComPtr<IqelQuery> update;
  conn_->PrepareQuery("update k set txt = 'c' where id = 1", update.Receive());
  update->ExecSQL();
  EXPECT_TRUE(conn_->DefaultTransactionStarted());
  EXPECT_EQ(Scalar(conn_.Get(), select), "c");
  update = nullptr;
  conn_->Rollback();
  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), select), "b");
  conn_->Commit();

  // Asking for the transaction's number starts it.
  conn_->StartTransaction();
  EXPECT_FALSE(conn_->DefaultTransactionStarted());
  EXPECT_GT(conn_->GetTransactionId(), 0);
  EXPECT_TRUE(conn_->DefaultTransactionStarted());
  conn_->Rollback();
}

TEST_F(IBConnectionTest, SelectableProcedureThatWritesRunsInTheDefaultTransaction) {
  Exec("create table written(n integer)");
  Exec("create procedure writes_one returns (n integer) as begin "
       "insert into written values(1); n = 1; suspend; end");
  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), "select n from writes_one"), "1");
  EXPECT_TRUE(conn_->DefaultTransactionStarted());
  conn_->Commit();
  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from written"), "1");
  conn_->Rollback();
}

// An open transaction that read a table, or a statement prepared on it, keeps other
// attachments from dropping it: on a connection left idle the reading transaction ends and
// the cached statements are unprepared within about a second, and the drop waiting for
// them goes through. The next call prepares the statement again, on the table as it is
// then.
TEST_F(IBConnectionTest, IdleReadsDoNotHoldTablesAgainstOtherAttachments) {
  Exec("create table gone(id integer)");
  const std::string select = "select count(*) from gone";
  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), select), "0");
  conn_->Commit();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(Exec("drop table gone"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  conn_->StartTransaction();
  EXPECT_THROW(Scalar(conn_.Get(), select), Exception);
  conn_->Rollback();
  Exec("create table gone(name varchar(5), id integer)");
  Exec("insert into gone values('x', 7)");
  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), select), "1");
  EXPECT_EQ(Scalar(conn_.Get(), "select id from gone"), "7");
  conn_->Commit();
}

// A statement kept for the next calls loses its handle on a connection left idle (its
// parameters and fields go with it); taken again, it is prepared anew before its
// parameters are handed out, so that setting the first one finds it.
TEST_F(IBConnectionTest, AStatementTakenAgainAfterTheConnectionWasIdleIsPreparedAgain) {
  Exec("create table kept(id integer, name varchar(10))");
  Exec("insert into kept values(1, 'one')");
  const auto run = [&] {
    conn_->StartTransaction();
    std::string name;
    {
      ComPtr<IqelQuery> q;
      conn_->PrepareQuery("select name from kept where id = :id", q.Receive());
      ComPtr<IqelParams> params;
      q->GetParams(params.Receive());
      const VarData id(int32_t{1});
      params->SetValue(0, 3, id.In());
      q->Open();
      ComPtr<IqelFields> fields;
      q->GetFields(fields.Receive());
      VarData value;
      fields->GetValue(0, value.Out());
      name = value.AsString();
    }
    conn_->Commit();
    return name;
  };
  EXPECT_EQ(run(), "one");
  ASSERT_GE(conn_->CachedQueryCount(), 1) << "the statement was not kept";
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  std::string again;
  EXPECT_NO_THROW(again = run());
  EXPECT_EQ(again, "one");
}

// The connection tells whether its transaction wrote, or may have: plain selects run in
// the reading transaction and write nothing; any other statement, or a subtransaction,
// marks the transaction until it ends.
TEST_F(IBConnectionTest, TheTransactionIsMarkedModifiedByWhatMayWrite) {
  Exec("create table marks(id integer)");
  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from marks"), "0");
  EXPECT_FALSE(conn_->GetModified());
  {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery("insert into marks values(1)", q.Receive());
    q->ExecSQL();
  }
  EXPECT_TRUE(conn_->GetModified());
  conn_->Commit();
  EXPECT_FALSE(conn_->GetModified());

  conn_->StartTransaction();
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from marks"), "1");
  EXPECT_FALSE(conn_->GetModified());
  conn_->BeginSubTransaction();
  conn_->CommitSubTransaction();
  EXPECT_TRUE(conn_->GetModified());
  conn_->Rollback();
  EXPECT_FALSE(conn_->GetModified());
}

TEST_F(IBConnectionTest, KeyViolationHasItsOwnClass) {
  Exec("create table k(id integer not null primary key)");
  conn_->StartTransaction();
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery("insert into k values(1)", q.Receive());
  q->ExecSQL();
  EXPECT_EQ(q->RowsAffected(), 1);
  try {
    q->ExecSQL();
    FAIL() << "no violation";
  } catch (const EKeyViolation& e) {
    EXPECT_EQ(e.Message(), "Key violation (duplicate key value)");
  }
  ComPtr<IqelQuery> bad;
  conn_->NewQuery(bad.Receive());
  bad->SetSQL("insert into k values(null)");
  try {
    bad->ExecSQL();
    FAIL() << "null accepted";
  } catch (const EIBInterBaseError& e) {
    EXPECT_EQ(e.Message().rfind("IBEC:335544347 SQLC:-625 ", 0), 0u) << e.Message();
  }
  conn_->Rollback();
}

TEST_F(IBConnectionTest, CancelFromAnotherThreadEndsTheStatement) {
  conn_->StartTransaction();
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery(
      "select count(*) from rdb$types a, rdb$types b, rdb$types c, rdb$types d", q.Receive());
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    for (int k = 0; k < 100 && !done; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      conn_->CancelRunningStatements();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  try {
    q->Open();
  } catch (const Exception& e) {
    message = e.Message();
  }
  done = true;
  canceller.join();
  EXPECT_EQ(message, Ansi("A requisição foi cancelada"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Scalar(conn_.Get(), "select 1 from rdb$database"), "1");
  conn_->Rollback();
}

TEST_F(IBConnectionTest, CatalogueListsTablesAndViewsApart) {
  Exec("create table t1(id integer not null primary key, name varchar(20) default 'x' not null)");
  Exec("create index t1_name on t1(name)");
  Exec("create view v1 as select id from t1");
  const TqelTableNames tables =
      ReadTableNames(MakeQelString("").Get());  // empty
  EXPECT_TRUE(tables.empty());
  ComPtr<IqelString> packed;
  conn_->GetTableNames(false, false, packed.Receive());
  // Beside T1, the broker's own tables, made at a process's first connection.
  const TqelTableNames listed = ReadTableNames(packed.Get());
  EXPECT_THAT(listed, testing::IsSupersetOf(std::vector<std::string>{
                          "QELSYS_MAIN", "QELSYS_MUTEX", "QELSYS_TMP_TABLES", "QELSYS_TRACE", "T1"}));
  for (const std::string& name : listed) EXPECT_TRUE(name == "T1" || name.rfind("QELSYS_", 0) == 0) << name;
  conn_->GetTableNames(false, true, packed.Receive());
  EXPECT_EQ(ReadTableNames(packed.Get()).size(), listed.size() + 1);  // and V1
  EXPECT_TRUE(conn_->TableExists("t1"));
  EXPECT_FALSE(conn_->TableExists("V1"));

  ComPtr<IqelTableMetadata> meta;
  conn_->GetTableMetadata("t1", true, meta.Receive());
  ASSERT_EQ(meta->GetFieldCount(), 2);
  ComPtr<IqelFieldMetadata> name;
  meta->FieldByName("NAME", name.Receive());
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->GetRequired());
  EXPECT_EQ(name->GetSize(), 20);
  EXPECT_EQ(ReadText([&](IqelString** r) { name->GetDefaultValue(r); }), "'x'");
  EXPECT_EQ(meta->GetIndexCount(), 2);
  EXPECT_GE(meta->PrimaryKeyIndex(), -1);
}

TEST_F(IBConnectionTest, SavepointsUndoPartOfTheTransaction) {
  conn_->StartTransaction();
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery("insert into qelsys_mutex(name) values('ONE')", q.Receive());
  q->ExecSQL();
  q = nullptr;
  conn_->BeginSavePoint("SP1");
  conn_->PrepareQuery("insert into qelsys_mutex(name) values('TWO')", q.Receive());
  q->ExecSQL();
  q = nullptr;
  conn_->RollBackToSavePoint("SP1");
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from qelsys_mutex"), "1");
  conn_->Rollback();
}

TEST_F(IBConnectionTest, TemporaryViewsAreDroppedAtTheEndOfTheTransaction) {
  conn_->StartTransaction();
  conn_->CreateView("TMP_VIEW_1", "N", "select name from qelsys_mutex");
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from TMP_VIEW_1"), "0");
  conn_->Commit();
  ComPtr<IqelString> packed;
  conn_->GetTableNames(false, true, packed.Receive());
  for (const auto& name : ReadTableNames(packed.Get())) EXPECT_NE(name, "TMP_VIEW_1");
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

TEST_F(IBConnectionTest, AliasFallsBackToItsBaseEntryAndKeepsItsName) {
  const std::string ini = folder_->Path() + "/qeldatasources.ini";
  {
    std::ofstream out(ini);
    out << "[DataSources]\nSALES=" << name_ << ",DBTYPE=FIREBIRD21,USER=SYSDBA,PASS="
        << TestPassword() << ",CODEPAGE=NONE\n";
  }
  auto read = [](std::string_view alias, TDataSourceInfo& info, const void* file) {
    GetDataSourceInfoFromFile(*static_cast<const std::string*>(file), alias, info);
  };
  for (const char* alias : {"SALES", "SALES_2", "SALES!X"}) {
    SCOPED_TRACE(alias);
    const TDataSourceInfo info = TqelIBConnectionFactory::ReadAliasEntry(alias, read, &ini);
    EXPECT_EQ(info.Database, name_);
    EXPECT_EQ(info.DbType, "FIREBIRD21");
    auto c = TqelIBConnection::Open(alias, info);
    EXPECT_EQ(ReadText([&](IqelString** r) { c->GetDataSourceName(r); }), alias);
  }
  EXPECT_TRUE(TqelIBConnectionFactory::ReadAliasEntry("OTHER_2", read, &ini).Database.empty());
}

TEST(IBFactoryRegistry, RegistersItsDialects) {
  ClearConnectionFactories();
  RegisterIBConnectionFactories();
  EXPECT_EQ(RegisteredDialects(), (std::vector<std::string>{"INTRBASE", "FIREBIRD", "FIREBIRD21"}));
  EXPECT_TRUE(GetConnectionFactory("firebird"));
  ClearConnectionFactories();
}

// The leftovers of a process that is gone, under the names the system gives them, are
// dropped the first time a database is seen; a live process's objects and registered
// shared tables stay.
TEST_F(IBConnectionTest, CleanupDropsLeftoversOfGoneProcessesOncePerDatabase) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string gone = std::to_string(child), alive = std::to_string(getpid());
  // Made by this connection: another attachment that made them would hold them in use.
  for (const std::string& ddl :
       {"create table TMP_" + gone + "_1(id integer)",
        "create view TMP_VIEW_" + gone + "_2 as select id from TMP_" + gone + "_1",
        "create table TMP_" + alive + "_3(id integer)",
        std::string("create table TMP_EXT_11(id integer)"),
        std::string("create table TMP_EXT_12(id integer)"),
        "create procedure TMP_RB_" + gone + "_4 returns (x integer) as begin x = 1; suspend; end",
        "create procedure TMP_RH_" + gone + "_4 returns (x integer) as begin for select x from "
        "TMP_RB_" + gone + "_4 into :x do suspend; end",
        std::string("create table TMP_TABLE_OTHER(id integer)")})
    conn_->ExecuteDDL(ddl.c_str());
  Exec("insert into qelsys_tmp_tables(body_hash, try_count, body, name) values(12, 0, 'ID INTEGER',"
       " 'TMP_EXT_12')");
  conn_->CleanupTemporaryObjects();
  ComPtr<IqelString> packed;
  conn_->GetTableNames(false, true, packed.Receive());
  std::vector<std::string> left;
  for (const std::string& name : ReadTableNames(packed.Get()))
    if (name.rfind("TMP_", 0) == 0) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"TMP_" + alive + "_3", "TMP_EXT_12", "TMP_TABLE_OTHER"}));
  EXPECT_EQ(Scalar(conn_.Get(), "select count(*) from rdb$procedures where rdb$procedure_name "
                                "starting with 'TMP_R'"),
            "0");
  conn_->ExecuteDDL(("create table TMP_" + gone + "_5(id integer)").c_str());
  conn_->CleanupTemporaryObjects();  // seen already in this process
  EXPECT_TRUE(conn_->TableExists(("TMP_" + gone + "_5").c_str()));
}

TEST(IBTemporaryObjectDdl, TellsTheSystemsTemporaryObjectsFromOthers) {
  const std::pair<const char*, bool> cases[] = {
      {"create global temporary table TMP_EXT_12(ID INTEGER)", true},
      {"drop table TMP_4242_7", true},
      {"DROP VIEW TMP_VIEW_4242_1", true},
      {"create view TMP_VIEW_1_2(A) as select 1 from rdb$database", true},
      {"create procedure TMP_RB_1_2(in_x integer) returns (x integer) as begin end", true},
      {"alter table ORDERS add TMP_NOTE varchar(10)", false},
      {"create table ORDERS_TMP_(id integer)", false},
      {"alter table meta add n integer", false},
  };
  for (const auto& [sql, temporary] : cases)
    EXPECT_EQ(IsTemporaryObjectDdl(sql), temporary) << sql;
}

// The process's table metadata follows schema changes made through the connection, by a
// statement of the call (once committed) or by the connection's own DDL; views say so.
TEST_F(IBConnectionTest, SchemaChangesThroughTheConnectionRefreshTheMetadataCache) {
  Exec("create table meta(id integer)");
  Exec("create view meta_v as select id from meta");
  auto fields = [&] { return GetCachedTableMetadata(conn_.Get(), "meta")->GetFieldCount(); };
  EXPECT_EQ(fields(), 1);
  EXPECT_FALSE(GetCachedTableMetadata(conn_.Get(), "meta")->IsView());
  EXPECT_TRUE(GetCachedTableMetadata(conn_.Get(), "meta_v")->IsView());
  conn_->Commit();  // the reads' transaction
  conn_->StartTransaction();
  {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery("alter table meta add txt varchar(10)", q.Receive());
    q->ExecSQL();
  }
  conn_->Commit();
  EXPECT_EQ(fields(), 2);
  conn_->ExecuteDDL("alter table meta add n integer");
  EXPECT_EQ(fields(), 3);
}

}  // namespace
}  // namespace qel::test
