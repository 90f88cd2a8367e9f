// The ODBC back end's connections on a real PostgreSQL server: opening and identity,
// transactions, subtransactions on a second connection, views of a transaction,
// savepoints, database locks, the catalogue, and what a connection string and its errors
// may carry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "db/db_errors.h"
#include "db/odbc/odbc_api.h"
#include "db/odbc/odbc_connection.h"
#include "foundation/ansi.h"
#include "odbc/odbc_connection_fixture.h"
#include "odbc/pg_server_fixture.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

class OdbcConnectionTest : public OdbcTest {};

TEST_F(OdbcConnectionTest, OpensWithDialectAliasAndIdentity) {
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDialect(r); }), "POSTGRES");
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDataSourceName(r); }), "pg");
  EXPECT_EQ(ReadText([&](IqelString** r) { conn_->GetDatabaseGuid(r); }),
            "{0DBC0000-0000-4000-8000-000000000047}");
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(conn_->GetAccessIntent(), 0);
  TFilterOptionBits bits = 0;
  conn_->GetFilterOptions(false, &bits);
  EXPECT_EQ(bits, (1ull << 3) | (1ull << 16) | (1ull << 25));
}

// A server that restarted cut the connection: the check before the connection is lent
// again finds it lost and opens a new one; a connection still alive is kept.
TEST_F(OdbcConnectionTest, TheCheckBeforeReuseReopensAConnectionTheServerLost) {
  ComPtr<IqelConnection> connection = OpenOdbc("pg");
  const std::string pid = Scalar(connection.Get(), "select pg_backend_pid()");
  connection->CheckConnection();
  EXPECT_EQ(Scalar(connection.Get(), "select pg_backend_pid()"), pid);
  ASSERT_TRUE(PgServer::Pause());
  ASSERT_TRUE(PgServer::Resume());
  // The call that meets the lost connection fails; the check then reopens it.
  EXPECT_ANY_THROW(Scalar(connection.Get(), "select 1"));
  connection->CheckConnection();
  EXPECT_EQ(Scalar(connection.Get(), "select 2"), "2");
  // A connection idle past a second is pinged, and reopened when the server went away.
  ASSERT_TRUE(PgServer::Pause());
  ASSERT_TRUE(PgServer::Resume());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  connection->CheckConnection();
  EXPECT_EQ(Scalar(connection.Get(), "select 3"), "3");
  // While the server is down the check fails with the server's error.
  ASSERT_TRUE(PgServer::Pause());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_ANY_THROW(connection->CheckConnection());
  ASSERT_TRUE(PgServer::Resume());
  connection->CheckConnection();
  EXPECT_EQ(Scalar(connection.Get(), "select 4"), "4");
}

// The server restarted between the check that lent the connection (too soon after its last
// use for a ping) and the use's first statement: nothing of the use had reached the
// server, so the statement runs once more on a connection opened anew, inside the
// transaction the use began, and writes once. Once a statement of the use ran, a cut link
// is the use's failure: the statement is not sent again.
TEST_F(OdbcConnectionTest, TheFirstStatementOfAUseRunsAgainWhenTheRestartCutItsLink) {
  Exec("create table if not exists t_cut_link (id integer)");
  Exec("delete from t_cut_link");
  ComPtr<IqelConnection> connection = OpenOdbc("pg");
  const auto insert = [&](int n) {
    ComPtr<IqelQuery> query = PreparedWithId(*connection.Get(), "insert into t_cut_link values (:ID)", n);
    query->ExecSQL();
  };
  struct Case {
    const char* name;
    bool in_transaction;
    bool write;
  };
  const Case cases[] = {{"a read", false, false}, {"a read in a transaction", true, false},
                        {"a write in a transaction", true, true}};
  int written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = Scalar(connection.Get(), "select pg_backend_pid()");
    if (connection->InTransaction()) connection->Commit();
    connection->CheckConnection();
    if (c.in_transaction) connection->StartTransaction();
    ASSERT_TRUE(PgServer::Pause());
    ASSERT_TRUE(PgServer::Resume());
    if (c.write) {
      EXPECT_NO_THROW(insert(++written));
    } else {
      // A plain select: one that calls a function may write, and runs again only in a
      // transaction.
      EXPECT_EQ(Scalar(connection.Get(), "select 1"), "1");
      EXPECT_NE(Scalar(connection.Get(), "select pg_backend_pid()"), pid);
    }
    if (c.in_transaction) {
      EXPECT_TRUE(connection->InTransaction());
      connection->Commit();
    }
  }
  EXPECT_EQ(CommittedIds("t_cut_link"), "1");

  // A write outside a transaction is not run again: it may have committed before its link
  // was cut. It fails, and the next use works.
  {
    ComPtr<IqelQuery> query = PreparedWithId(*connection.Get(), "insert into t_cut_link values (:ID)", 7);
    connection->CheckConnection();
    ASSERT_TRUE(PgServer::Pause());
    ASSERT_TRUE(PgServer::Resume());
    EXPECT_ANY_THROW(query->ExecSQL());
  }
  connection->CheckConnection();
  EXPECT_EQ(Scalar(connection.Get(), "select 8"), "8");

  // A statement of the use ran before the restart: the next one fails, and nothing runs twice.
  connection->CheckConnection();
  connection->StartTransaction();
  insert(2);
  ASSERT_TRUE(PgServer::Pause());
  ASSERT_TRUE(PgServer::Resume());
  EXPECT_ANY_THROW(insert(3));
  try {
    connection->Rollback();
  } catch (const std::exception&) {
  }
  // While the server is down, the first statement fails with the reopen's failure.
  connection->CheckConnection();
  ASSERT_TRUE(PgServer::Pause());
  EXPECT_ANY_THROW(Scalar(connection.Get(), "select 5"));
  ASSERT_TRUE(PgServer::Resume());
  connection->CheckConnection();
  EXPECT_EQ(Scalar(connection.Get(), "select 6"), "6");
  EXPECT_EQ(CommittedIds("t_cut_link"), "1");
}

// Watches the handles the back end hands the driver manager: which connection handle each
// statement handle was made on, and which connection handles were disconnected or freed.
// The driver manager frees a connection's statements with it, so a statement handle used
// after that is counted and not passed on (its memory may by then be another thread's
// statement: freeing it there is what crashed a broker under a restart).
class HandleWatch {
 public:
  HandleWatch() : saved_(OdbcCalls()) {
    Current() = this;
    TOdbcCalls& calls = OdbcCalls();
    calls.AllocHandle = &AllocHandle;
    calls.FreeHandle = &FreeHandle;
    calls.Disconnect = &Disconnect;
    calls.FreeStmt = &FreeStmt;
    calls.Prepare = &Prepare;
    calls.Execute = &Execute;
    calls.Cancel = &Cancel;
  }
  ~HandleWatch() {
    OdbcCalls() = saved_;
    Current() = nullptr;
  }
  HandleWatch(const HandleWatch&) = delete;
  HandleWatch& operator=(const HandleWatch&) = delete;

  // Calls that reached a statement handle after its connection went, each named.
  std::vector<std::string> StaleUses() {
    std::lock_guard<std::mutex> hold(lock_);
    return stale_uses_;
  }

 private:
  static HandleWatch*& Current() {
    static HandleWatch* current = nullptr;
    return current;
  }
  // False (and the use counted) for a statement handle whose connection went.
  static bool Live(SQLHANDLE stmt, const char* call) {
    HandleWatch& w = *Current();
    std::lock_guard<std::mutex> hold(w.lock_);
    if (!w.gone_.count(stmt)) return true;
    w.stale_uses_.push_back(call);
    return false;
  }
  static SQLRETURN SQL_API AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    HandleWatch& w = *Current();
    const SQLRETURN rc = w.saved_.AllocHandle(type, input, output);
    if (type == SQL_HANDLE_STMT && SQL_SUCCEEDED(rc)) {
      std::lock_guard<std::mutex> hold(w.lock_);
      w.owner_[*output] = input;
      w.gone_.erase(*output);
    }
    return rc;
  }
  static void ConnectionGone(SQLHANDLE dbc) {
    HandleWatch& w = *Current();
    std::lock_guard<std::mutex> hold(w.lock_);
    for (auto it = w.owner_.begin(); it != w.owner_.end();) {
      if (it->second != dbc) {
        ++it;
        continue;
      }
      w.gone_.insert(it->first);
      it = w.owner_.erase(it);
    }
  }
  static SQLRETURN SQL_API FreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
    HandleWatch& w = *Current();
    if (type == SQL_HANDLE_DBC) ConnectionGone(handle);
    if (type == SQL_HANDLE_STMT) {
      if (!Live(handle, "SQLFreeHandle")) return SQL_INVALID_HANDLE;
      std::lock_guard<std::mutex> hold(w.lock_);
      w.owner_.erase(handle);
    }
    return w.saved_.FreeHandle(type, handle);
  }
  static SQLRETURN SQL_API Disconnect(SQLHDBC dbc) {
    ConnectionGone(dbc);
    return Current()->saved_.Disconnect(dbc);
  }
  static SQLRETURN SQL_API FreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) {
    return Live(stmt, "SQLFreeStmt") ? Current()->saved_.FreeStmt(stmt, option) : SQL_INVALID_HANDLE;
  }
  static SQLRETURN SQL_API Prepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
    return Live(stmt, "SQLPrepare") ? Current()->saved_.Prepare(stmt, text, length) : SQL_INVALID_HANDLE;
  }
  static SQLRETURN SQL_API Execute(SQLHSTMT stmt) {
    return Live(stmt, "SQLExecute") ? Current()->saved_.Execute(stmt) : SQL_INVALID_HANDLE;
  }
  static SQLRETURN SQL_API Cancel(SQLHSTMT stmt) {
    return Live(stmt, "SQLCancel") ? Current()->saved_.Cancel(stmt) : SQL_INVALID_HANDLE;
  }

  const TOdbcCalls saved_;
  std::mutex lock_;
  std::map<SQLHANDLE, SQLHANDLE> owner_;  // statement -> its connection
  std::set<SQLHANDLE> gone_;              // statements whose connection went
  std::vector<std::string> stale_uses_;
};

// A statement, a query and a connection end in one order on every road: a query made on a
// connection whose link a restart cut, whether opening it anew failed (the server still
// down) or succeeded (it was back), or a query that outlived its connection, never hands the
// old connection's statement handle to the driver again; the connection serves once the
// server is back, its older queries too.
TEST_F(OdbcConnectionTest, AQueryNeverUsesAStatementOfTheConnectionsOldHandle) {
  HandleWatch watch;
  ComPtr<IqelConnection> connection = OpenOdbc("pg");
  const auto open_query = [&](int id) {
    ComPtr<IqelQuery> query = PreparedWithId(*connection.Get(), "select cast(:ID as integer) + 0", id);
    query->Open();
    return query;
  };
  const auto value_of = [&](IqelQuery& query) {
    query.Close();
    query.Open();
    return Value(Fields(&query).Get(), 0).AsInt64();
  };
  {
    SCOPED_TRACE("the reopen fails: the server is still down");
    ComPtr<IqelQuery> older = open_query(1);
    connection->CheckConnection();
    ASSERT_TRUE(PgServer::Pause());
    EXPECT_ANY_THROW(Scalar(connection.Get(), "select 5"));
    older.Reset();
    ASSERT_TRUE(PgServer::Resume());
    connection->CheckConnection();
    EXPECT_EQ(Scalar(connection.Get(), "select 6"), "6");
  }
  {
    SCOPED_TRACE("the reopen succeeds: the server restarted");
    ComPtr<IqelQuery> older = open_query(2);
    connection->CheckConnection();
    ASSERT_TRUE(PgServer::Restart());
    EXPECT_EQ(Scalar(connection.Get(), "select 7"), "7");
    // Prepared on the old handle, it is prepared anew on the new one.
    EXPECT_EQ(value_of(*older.Get()), 2);
  }
  {
    SCOPED_TRACE("the query outlives its connection");
    ComPtr<IqelQuery> older = open_query(3);
    connection.Reset();
    older.Reset();
  }
  EXPECT_EQ(watch.StaleUses(), std::vector<std::string>{});
}

TEST_F(OdbcConnectionTest, FactoriesRegisteredByDialectName) {
  for (const char* dialect : {"ODBC", "MONETDB", "VERTICA", "MSSQL", "mssql", "ORACLE", "POSTGRES", "postgres"})
    EXPECT_TRUE(GetConnectionFactory(dialect)) << dialect;
}

TEST_F(OdbcConnectionTest, TwoStartsOneCommitEndTheDriverTransaction) {
  Exec("create table if not exists t_two_starts (n integer)");
  conn_->StartTransaction();
  conn_->StartTransaction();
  EXPECT_TRUE(conn_->InTransaction());
  conn_->ExecuteDDL("insert into t_two_starts values (1)");
  conn_->Commit();
  EXPECT_FALSE(conn_->InTransaction());
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from t_two_starts"), "1");
}

TEST_F(OdbcConnectionTest, ExecuteDdlCommitsAloneButJoinsATransaction) {
  Exec("create table if not exists t_ddl (n integer)");
  Exec("delete from t_ddl");
  conn_->ExecuteDDL("insert into t_ddl values (1)");
  EXPECT_FALSE(conn_->InTransaction());
  conn_->StartTransaction();
  conn_->ExecuteDDL("insert into t_ddl values (2)");
  conn_->Rollback();
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from t_ddl"), "1");
}

TEST_F(OdbcConnectionTest, ViewOfATransactionIsGoneAfterCommit) {
  conn_->StartTransaction();
  conn_->CreateView("v_of_call", "n", "select 1");
  EXPECT_EQ(Scalar("select n from v_of_call"), "1");
  conn_->Commit();
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from pg_views where viewname = 'v_of_call'"), "0");
}

TEST_F(OdbcConnectionTest, ViewNameThatIsNoNameIsRefused) {
  EXPECT_THROW(conn_->CreateView("v; drop table x", "n", "select 1"), EDatabaseError);
}

TEST_F(OdbcConnectionTest, SubTransactionRunsOnASecondConnection) {
  Exec("create table if not exists t_sub (n integer)");
  Exec("delete from t_sub");
  conn_->StartTransaction();
  conn_->BeginSubTransaction();
  conn_->ExecuteDDL("insert into t_sub values (1)");
  conn_->CommitSubTransaction();
  conn_->Rollback();  // the main transaction's end does not undo the committed subtransaction
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from t_sub"), "1");
}

// The second connection of subtransactions is kept between uses, outside the pool: a
// server restart cuts it as it cuts the pooled ones, and the next subtransaction (the
// pooled connection checked and reopened first, as the pool does) runs and commits on a
// link opened anew, whether the restart came just after the last use or a while later.
TEST_F(OdbcConnectionTest, SubTransactionsAfterAServerRestartRunOnALiveSecondConnection) {
  Exec("create table if not exists t_sub_restart (n integer)");
  Exec("delete from t_sub_restart");
  ComPtr<IqelConnection> connection = OpenOdbc("pg");
  const auto sub_insert = [&](int n) {
    connection->CheckConnection();
    connection->StartTransaction();
    connection->BeginSubTransaction();
    ComPtr<IqelQuery> query = PreparedWithId(*connection.Get(), "insert into t_sub_restart values (:ID)", n);
    query->ExecSQL();
    connection->CommitSubTransaction();
    connection->Commit();
  };
  sub_insert(1);
  for (const int idle_ms : {0, 1100}) {
    SCOPED_TRACE("idle " + std::to_string(idle_ms) + " ms");
    ASSERT_TRUE(PgServer::Restart());
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    const int n = idle_ms == 0 ? 2 : 3;
    EXPECT_NO_THROW(sub_insert(n));
    if (connection->InTransaction()) connection->Rollback();
  }
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_EQ(Scalar(other.Get(), "select string_agg(n::text, ',' order by n) from t_sub_restart"), "1,2,3");
}

TEST_F(OdbcConnectionTest, NestedSubTransactionCommitsAtTheOutermost) {
  Exec("create table if not exists t_nested (n integer)");
  Exec("delete from t_nested");
  conn_->StartTransaction();
  conn_->BeginSubTransaction();
  conn_->BeginSubTransaction();
  conn_->ExecuteDDL("insert into t_nested values (1)");
  conn_->CommitSubTransaction();
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from t_nested"), "0");
  conn_->CommitSubTransaction();
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from t_nested"), "1");
  conn_->Commit();
}

TEST_F(OdbcConnectionTest, SubTransactionMisuseIsRefused) {
  conn_->StartTransaction();
  conn_->BeginSubTransaction();
  conn_->SuspendSubTransaction();
  try {
    conn_->CommitSubTransaction();
    FAIL() << "committed a suspended subtransaction";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Sub transaction is not active");
  }
  conn_->ResumeSubTransaction();
  try {
    conn_->BeginSubTransaction();
    FAIL() << "a second subtransaction began";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Sub transaction is already active");
  }
  conn_->Rollback();
}

// A commit with a subtransaction still pending commits nothing: neither the main
// transaction's work nor, later, the subtransaction's.
TEST_F(OdbcConnectionTest, CommitWithAPendingSubTransactionCommitsNothing) {
  Exec("create table if not exists t_pending (n integer)");
  Exec("delete from t_pending");
  conn_->StartTransaction();
  conn_->ExecuteDDL("insert into t_pending values (1)");
  conn_->BeginSubTransaction();
  conn_->ExecuteDDL("insert into t_pending values (2)");
  try {
    conn_->Commit();
    FAIL() << "committed with a pending subtransaction";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Pending sub transaction");
  }
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from t_pending"), "0");
  // The refused commit left the main transaction open; the next start undoes the live
  // subtransaction and carries on in it.
  conn_->StartTransaction();
  conn_->ExecuteDDL("insert into t_pending values (3)");
  conn_->Commit();
  EXPECT_EQ(Scalar(other.Get(), "select string_agg(n::text, ',' order by n) from t_pending"), "1,3");
}

TEST_F(OdbcConnectionTest, SavepointsOnPostgresNotImplementedOnGenericOdbc) {
  Exec("create table if not exists t_save (n integer)");
  Exec("delete from t_save");
  conn_->StartTransaction();
  conn_->ExecuteDDL("insert into t_save values (1)");
  conn_->BeginSavePoint("sp1");
  conn_->ExecuteDDL("insert into t_save values (2)");
  conn_->RollBackToSavePoint("sp1");
  conn_->Commit();
  EXPECT_EQ(Scalar("select count(*) from t_save"), "1");
  ComPtr<IqelConnection> generic = OpenOdbc("pg_odbc");
  try {
    generic->BeginSavePoint("sp1");
    FAIL() << "a savepoint on the generic dialect";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Not implemented");
  }
}

// A database lock is held to the end of the transaction that took it: a second
// connection's lock of the same name waits for the first one's commit.
TEST_F(OdbcConnectionTest, DatabaseLockWaitsForTheHoldersTransaction) {
  conn_->StartTransaction();
  conn_->DbLock("stock");
  std::atomic<bool> second_has_it{false};
  std::thread second([&] {
    ComPtr<IqelConnection> other = OpenOdbc("pg");
    other->StartTransaction();
    other->DbLock("STOCK");
    second_has_it = true;
    other->Commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_has_it);
  conn_->Commit();
  second.join();
  EXPECT_TRUE(second_has_it);
}

// A lock whose holder does not let go fails after the wait the session allows instead of
// waiting for good; the bound lasts for the lock's statement only, and the transaction goes
// on.
TEST_F(OdbcConnectionTest, DatabaseLockWaitEndsAtItsBound) {
  conn_->StartTransaction();
  conn_->DbLock("held");
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  other->ExecuteDDL("set lock_timeout = '300ms'");
  other->StartTransaction();
  try {
    other->DbLock("HELD");
    ADD_FAILURE() << "the lock was taken while held";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message().rfind("Error locking:", 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find("lock timeout"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(Scalar(other.Get(), "select current_setting('lock_timeout')"), "300ms");
  other->Rollback();
  conn_->Commit();
  // Without a bound of the session's the lock's own applies while it waits, and only then.
  conn_->StartTransaction();
  conn_->DbLock("held");
  EXPECT_EQ(Scalar("select current_setting('lock_timeout')"), "0");
  conn_->Commit();
}

TEST_F(OdbcConnectionTest, TemporaryTableLivesForItsTransaction) {
  conn_->StartTransaction();
  const std::string table =
      ReadText([&](IqelString** r) { conn_->AcquireTempTable("n integer", "", r); });
  EXPECT_EQ(table.rfind("TMP_TABLE_", 0), 0u) << table;
  conn_->ExecuteDDL(("insert into " + table + " values (7)").c_str());
  EXPECT_EQ(Scalar("select n from " + table), "7");
  conn_->Commit();
  EXPECT_EQ(Scalar("select count(*) from pg_tables where tablename = lower('" + table + "')"), "0");
}

// Accented texts of the system's character set are stored as the UTF-8 database's own
// characters and come back unchanged, through the PostgreSQL dialect and the generic one.
class OdbcAccentedTextTest : public OdbcTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OdbcAccentedTextTest, WrittenAndReadInTheSystemsCharacterSet) {
  const std::string alias = GetParam();
  const std::string id = alias == "pg" ? "1" : "2";
  const std::string text = "S\xe3o Jo\xe3o, \xc7" "a\xe9 \xe0 \xfc";
  Exec("create table if not exists t_accents (id integer, name varchar(40))");
  Exec("delete from t_accents where id = " + id);
  ComPtr<IqelConnection> connection = OpenOdbc(alias);
  ComPtr<IqelQuery> insert;
  connection->NewQuery(insert.Receive());
  insert->SetSQL(("insert into t_accents values (" + id + ", :NAME)").c_str());
  ComPtr<IqelParams> params;
  insert->GetParams(params.Receive());
  params->SetValue(0, FieldTypeCode(TFieldType::kString), VarData(text).In());
  insert->ExecSQL();
  EXPECT_EQ(Scalar(connection.Get(), "select name from t_accents where id = " + id), text);
  EXPECT_EQ(Scalar(connection.Get(), "select 'Cora\xe7\xe3o'"), "Cora\xe7\xe3o");
  const std::string stored = PgServer::Psql("select name from t_accents where id = " + id);
  EXPECT_NE(stored.find(AnsiToUtf8(text)), std::string::npos) << stored;
}

INSTANTIATE_TEST_SUITE_P(Dialects, OdbcAccentedTextTest, ::testing::Values("pg", "pg_odbc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "pg" ? "Postgres" : "GenericOdbc";
                         });

TEST_F(OdbcConnectionTest, CatalogueListsUserTablesAndViewsOnRequest) {
  Exec("create table if not exists t_listed (n integer)");
  Exec("create or replace view v_listed as select 1 as n");
  ComPtr<IqelString> packed;
  conn_->GetTableNames(false, false, packed.Receive());
  const TqelTableNames tables = ReadTableNames(packed.Get());
  conn_->GetTableNames(false, true, packed.Receive());
  const TqelTableNames all = ReadTableNames(packed.Get());
  auto has = [](const TqelTableNames& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(has(tables, "t_listed"));
  EXPECT_FALSE(has(tables, "v_listed"));
  EXPECT_TRUE(has(all, "v_listed"));
  EXPECT_FALSE(has(all, "pg_class"));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_TRUE(conn_->TableExists("T_LISTED"));
  EXPECT_FALSE(conn_->TableExists("v_listed"));
}

// Names the server folded to lower case come in upper case, as the other back ends give
// unquoted names; a name written with capitals in quotes keeps them.
TEST_F(OdbcConnectionTest, ResultNamesTheServerFoldedComeInUpperCase) {
  const std::vector<std::string> expected{"ID", "NAME_2", "Mixed", "?column?"};
  ComPtr<IqelQuery> q;
  conn_->NewQuery(q.Receive());
  q->SetSQL("select 1 as id, 'x' as name_2, 2 as \"Mixed\", 3");
  q->Open();
  ComPtr<IqelFields> fields = Fields(q.Get());
  ASSERT_EQ(fields->GetCount(), 4);
  for (int32_t i = 0; i < 4; ++i)
    EXPECT_EQ(ReadText([&](IqelString** r) { fields->GetName(i, r); }), expected[static_cast<size_t>(i)]);
  q->Close();
}

TEST_F(OdbcConnectionTest, TableMetadataGivesTheFields) {
  Exec("create table if not exists t_meta (id integer not null primary key, name varchar(60), "
       "amount numeric(15,2), made timestamp, note text, data bytea, ok boolean)");
  ComPtr<IqelTableMetadata> metadata;
  conn_->GetTableMetadata("t_meta", false, metadata.Receive());
  ASSERT_EQ(metadata->GetFieldCount(), 7);
  const std::vector<std::pair<std::string, TFieldType>> expected{
      {"ID", TFieldType::kInteger},   {"NAME", TFieldType::kString}, {"AMOUNT", TFieldType::kBCD},
      {"MADE", TFieldType::kDateTime}, {"NOTE", TFieldType::kMemo},  {"DATA", TFieldType::kBlob},
      {"OK", TFieldType::kBoolean}};
  for (int32_t i = 0; i < 7; ++i) {
    ComPtr<IqelFieldMetadata> field;
    metadata->GetField(i, field.Receive());
    EXPECT_EQ(ReadText([&](IqelString** r) { field->GetName(r); }), expected[i].first);
    EXPECT_EQ(field->GetDataType(), FieldTypeCode(expected[i].second)) << expected[i].first;
  }
}

// The indexes of a table come from the server's catalogue, the primary key first, each
// with its columns in order, names in upper case as the other back ends give them; the
// change log takes a table's key from them.
struct IndexCase {
  const char* name;
  const char* ddl;  // the table t_keys and its indexes
  std::vector<std::string> indexes;  // "NAME:COLUMNS:unique|plain"
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class OdbcIndexMetadataTest : public OdbcTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(OdbcIndexMetadataTest, IndexesComeFromTheCatalogue) {
  Exec("drop table if exists t_keys");
  Exec(GetParam().ddl);
  ComPtr<IqelTableMetadata> metadata;
  conn_->GetTableMetadata("T_KEYS", true, metadata.Receive());
  std::vector<std::string> got;
  for (int32_t i = 0; i < metadata->GetIndexCount(); ++i) {
    ComPtr<IqelIndexMetadata> index;
    metadata->GetIndex(i, index.Receive());
    got.push_back(ReadText([&](IqelString** r) { index->GetName(r); }) + ":" +
                  ReadText([&](IqelString** r) { index->GetFieldsText(r); }) + ":" +
                  (index->GetUnique() ? "unique" : "plain"));
  }
  EXPECT_EQ(got, GetParam().indexes);
  Exec("drop table t_keys");
}

INSTANTIATE_TEST_SUITE_P(
    Tables, OdbcIndexMetadataTest,
    ::testing::Values(
        IndexCase{"PrimaryKey", "create table t_keys (id integer primary key, name varchar(20))",
                  {"T_KEYS_PKEY:ID:unique"}},
        IndexCase{"TwoColumnKeyAndOthers",
                  "create table t_keys (a integer, b integer, c varchar(20), primary key (b, a));"
                  "create unique index t_keys_c on t_keys (c);"
                  "create index t_keys_ca on t_keys (c, a)",
                  {"T_KEYS_PKEY:B;A:unique", "T_KEYS_C:C:unique", "T_KEYS_CA:C;A:plain"}},
        IndexCase{"QuotedNamesKeepTheirCase",
                  "create table t_keys (\"Code\" integer not null, constraint \"Key\" unique (\"Code\"))",
                  {"Key:Code:unique"}},
        IndexCase{"NoIndex", "create table t_keys (x integer)", {}}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

TEST_F(OdbcConnectionTest, CancelFromAnotherThreadEndsARunningStatement) {
  ComPtr<IqelQuery> q;
  conn_->NewQuery(q.Receive());
  q->SetSQL("select pg_sleep(30)");
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    conn_->CancelRunningStatements();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(q->Open(), EDatabaseError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Cancel requests from another thread again and again while short statements run one
// after another on a cached statement: each run ends with all its rows or cancelled
// (also when the request meets a statement as it ends), and statements run on once the
// requests stop.
TEST_F(OdbcConnectionTest, CancelsAmongShortStatementsLeaveTheConnectionServing) {
  // In a transaction, so that the statement is prepared once and kept.
  conn_->StartTransaction();
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      conn_->CancelRunningStatements();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const char* sql = "select n from generate_series(1, 3) as n";
  int completed = 0;
  for (int i = 0; i < 300; ++i) {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(sql, q.Receive());
    int32_t rows = 0;
    try {
      q->Open();
      for (int guard = 0; !q->Eof() && guard < 10; ++guard, q->MoveBy(1)) ++rows;
    } catch (const ESQLerror& e) {
      EXPECT_TRUE(e.SqlState() == "HY008" || e.SqlState() == "57014")
          << e.SqlState() << " " << e.what();
      continue;
    }
    EXPECT_EQ(rows, 3);
    ++completed;
  }
  stop = true;
  canceller.join();
  EXPECT_GT(completed, 0);
  ComPtr<IqelQuery> q;
  conn_->PrepareQuery(sql, q.Receive());
  q->Open();
  EXPECT_FALSE(q->Eof());
  q->Close();
  conn_->Rollback();
}

// A cancel request that reaches a statement just as its run ends: the driver manager
// takes the statement's result away (a fetch would be out of sequence), so the run is
// reported cancelled, and the same statement runs on at once.
IqelConnection* cancelling_connection = nullptr;

SQLRETURN SQL_API ExecuteThenCancel(SQLHSTMT statement) {
  const SQLRETURN rc = ::SQLExecute(statement);
  if (cancelling_connection != nullptr) cancelling_connection->CancelRunningStatements();
  return rc;
}

TEST_F(OdbcConnectionTest, ACancelMeetingAStatementAsItEndsCancelsItsRunOnly) {
  conn_->StartTransaction();
  const char* sql = "select n from generate_series(1, 3) as n";
  const auto rows_of_a_run = [&] {
    ComPtr<IqelQuery> q;
    conn_->PrepareQuery(sql, q.Receive());
    q->Open();
    int32_t rows = 0;
    for (int guard = 0; !q->Eof() && guard < 10; ++guard, q->MoveBy(1)) ++rows;
    q->Close();
    return rows;
  };
  EXPECT_EQ(rows_of_a_run(), 3);
  {
    struct LateCancel {
      TOdbcCalls saved = OdbcCalls();
      explicit LateCancel(IqelConnection* connection) {
        cancelling_connection = connection;
        OdbcCalls().Execute = &ExecuteThenCancel;
      }
      ~LateCancel() {
        OdbcCalls() = saved;
        cancelling_connection = nullptr;
      }
    } late_cancel(conn_.Get());
    try {
      rows_of_a_run();
      ADD_FAILURE() << "the run was not cancelled";
    } catch (const ESQLerror& e) {
      EXPECT_EQ(e.SqlState(), "HY008");
      EXPECT_STREQ(e.what(), Ansi("A requisição foi cancelada").c_str());
    }
  }
  for (int run = 0; run < 3; ++run) EXPECT_EQ(rows_of_a_run(), 3) << "run " << run;
  conn_->Rollback();
}

// A cancel request that comes while the savepoint kept before a statement is being set
// does not reach it: on PostgreSQL it would abort the transaction with nothing to go back
// to. The transaction keeps its rows and its savepoint, and serves on.
std::atomic<int> savepoints_to_slow{0};

SQLRETURN SQL_API SlowFirstSavepoint(SQLHSTMT statement, SQLCHAR* text, SQLINTEGER length) {
  std::string sql(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  if (sql.find("SAVEPOINT qel_statement_svp") == std::string::npos || sql.rfind("ROLLBACK", 0) == 0 ||
      savepoints_to_slow.fetch_sub(1) <= 0)
    return ::SQLExecDirect(statement, text, length);
  sql = "select pg_sleep(0.6);" + sql;
  return ::SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(sql.data()), static_cast<SQLINTEGER>(sql.size()));
}

TEST_F(OdbcConnectionTest, ACancelWhileTheStatementSavepointIsSetLeavesTheTransactionWhole) {
  Exec("drop table if exists t_cancel_svp");
  Exec("create table t_cancel_svp (id integer)");
  conn_->StartTransaction();
  const auto insert = [&](int id) {
    PreparedWithId(*conn_.Get(), "insert into t_cancel_svp values (:ID)", id)->ExecSQL();
  };
  insert(1);
  {
    // The next statement sets the savepoint first: it runs on the server while the
    // cancel comes.
    savepoints_to_slow = 1;
    TOdbcCalls saved = OdbcCalls();
    OdbcCalls().ExecDirect = &SlowFirstSavepoint;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      conn_->CancelRunningStatements();
    });
    EXPECT_NO_THROW(insert(2));
    canceller.join();
    OdbcCalls() = saved;
    EXPECT_LE(savepoints_to_slow.load(), 0) << "no savepoint was set";
  }
  EXPECT_EQ(Scalar("select count(*) from t_cancel_svp"), "2");
  // A failing statement still undoes itself only.
  EXPECT_ANY_THROW(Scalar("select cast('x' as integer)"));
  insert(3);
  conn_->Commit();
  EXPECT_EQ(CommittedIds("t_cancel_svp"), "1,2,3");
  Exec("drop table t_cancel_svp");
}

// A value of a connection string cannot add entries, and a failed login's error carries
// no password.
TEST(OdbcConnectionString, ValuesAreBraced) {
  EXPECT_EQ(BracedConnectionValue("secret"), "secret");
  EXPECT_EQ(BracedConnectionValue(" padded"), "{ padded}");
  EXPECT_EQ(BracedConnectionValue("a;DSN=other"), "{a;DSN=other}");
  EXPECT_EQ(BracedConnectionValue("x}y"), "{x}}y}");
  TDataSourceInfo info;
  info.Database = "qeltest";
  info.User = "qel";
  info.Password = "p;w";
  const auto params = OdbcConnectionParams("POSTGRES", info);
  ASSERT_GE(params.size(), 3u);
  EXPECT_EQ(params[0], (std::pair<std::string, std::string>{"DSN", "qeltest"}));
  EXPECT_EQ(params[2], (std::pair<std::string, std::string>{"PWD", "p;w"}));
  EXPECT_EQ(OdbcConnectionParams("ODBC", info).size(), 1u);
}

// What each dialect's factory puts in the connection string besides the data-source name.
struct ConnectionParamsCase {
  const char* dialect;
  const char* user;
  std::vector<std::string> names;
};

void PrintTo(const ConnectionParamsCase& c, std::ostream* os) { *os << c.dialect; }

class OdbcConnectionParamsTest : public ::testing::TestWithParam<ConnectionParamsCase> {};

TEST_P(OdbcConnectionParamsTest, EntriesFollowTheDialect) {
  TDataSourceInfo info;
  info.Database = "dsn";
  info.User = GetParam().user;
  info.Password = "pw";
  std::vector<std::string> names;
  for (const auto& [name, value] : OdbcConnectionParams(GetParam().dialect, info)) names.push_back(name);
  EXPECT_EQ(names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, OdbcConnectionParamsTest,
    ::testing::Values(
        ConnectionParamsCase{"ODBC", "SYSDBA", {"DSN"}},
        ConnectionParamsCase{"MONETDB", "SYSDBA", {"DSN"}},
        ConnectionParamsCase{"VERTICA", "SYSDBA", {"DSN"}},
        ConnectionParamsCase{"ORACLE", "_", {"DSN"}},
        ConnectionParamsCase{"ORACLE", "scott", {"DSN", "Uid", "Pwd"}},
        ConnectionParamsCase{"POSTGRES", "qel",
                             {"DSN", "UID", "PWD", "BoolsAsChar", "UseServerSidePrepare", "ByteaAsLongVarBinary",
                              "TextAsLongVarchar", "UseDeclareFetch", "Protocol", "CommLog", "Debug"}}),
    test::NameBy(&ConnectionParamsCase::dialect));

TEST_F(OdbcConnectionTest, FailedLoginErrorCarriesNoPassword) {
  TqelPOSTGRESConnection* raw = new TqelPOSTGRESConnection();
  ComPtr<IqelConnection> c(raw);
  const std::string secret = "Wr0ng;Secret-47";
  raw->SetUp("POSTGRES", "pg", {{"DSN", PgServer::Dsn()}, {"UID", "qel"}, {"PWD", secret}}, 0);
  try {
    c->OpenDatabase();
    FAIL() << "logged in with a wrong password";
  } catch (const ESQLerror& e) {
    EXPECT_EQ(std::string(e.what()).find("Secret"), std::string::npos) << e.what();
    EXPECT_FALSE(e.SqlState().empty());
  }
}

}  // namespace
}  // namespace qel::test
