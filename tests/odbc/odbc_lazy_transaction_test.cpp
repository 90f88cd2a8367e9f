// A transaction on PostgreSQL begins on the server only at its first statement that may
// change something: one that only reads ends without a word to the server, and its
// selects cost one round trip each. Checked for real (the locks the session holds, what a
// rollback undoes, an older cursor across the start, a stricter isolation level that
// begins at once) and as the calls made, through the recording stand-in.
#include <gtest/gtest.h>

#include "db/data_source.h"
#include "db/db_errors.h"
#include "db/odbc/odbc_connection.h"
#include "odbc/odbc_connection_fixture.h"
#include "odbc/odbc_recorder_fixture.h"
#include "odbc/pg_server_fixture.h"
#include "recordset/var_data.h"

namespace qel::test {
namespace {

// ---- on a real server ----

class PgLazyTransactionTest : public OdbcTest {
 protected:
  static void SetUpTestSuite() {
    OdbcTest::SetUpTestSuite();
    Exec("create table if not exists lz_items (id integer primary key)");
  }
  void SetUp() override {
    OdbcTest::SetUp();
    Exec("delete from lz_items");
    Exec("insert into lz_items values (1), (2), (3)");
  }

  ComPtr<IqelQuery> WithId(IqelConnection* connection, const char* sql, int id) {
    return PreparedWithId(*connection, sql, id);
  }
  void Select(IqelConnection* connection, int id) {
    ComPtr<IqelQuery> q = WithId(connection, "select id from lz_items where id = :ID", id);
    q->Open();
    EXPECT_FALSE(q->Eof()) << id;
  }
  void Insert(IqelConnection* connection, int id) {
    WithId(connection, "insert into lz_items (id) values (:ID)", id)->ExecSQL();
  }

  // Whether another session may lock the table at once: no open transaction of ours
  // holds a lock on it (a select's lock lasts as long as its transaction).
  static bool TableFree() {
    const std::string answer =
        PgServer::Psql("begin; lock table lz_items in access exclusive mode nowait; rollback;");
    return answer.find("ERROR") == std::string::npos;
  }
  static std::string Ids() { return CommittedIds("lz_items"); }
};

// The connection tells whether its transaction may have written: plain selects do not
// mark it, a change (or a select that could call a function) does, until it ends.
TEST_F(PgLazyTransactionTest, TheTransactionIsMarkedModifiedByWhatMayWrite) {
  conn_->StartTransaction();
  Select(conn_.Get(), 1);
  EXPECT_FALSE(conn_->GetModified());
  Insert(conn_.Get(), 7);
  EXPECT_TRUE(conn_->GetModified());
  conn_->Rollback();
  EXPECT_FALSE(conn_->GetModified());

  conn_->StartTransaction();
  Select(conn_.Get(), 2);
  EXPECT_FALSE(conn_->GetModified());
  ComPtr<IqelQuery> q = WithId(conn_.Get(), "select count(id) from lz_items where id = :ID", 2);
  q->Open();
  EXPECT_TRUE(conn_->GetModified());
  conn_->Commit();
  EXPECT_FALSE(conn_->GetModified());
}

TEST_F(PgLazyTransactionTest, ReadsHoldNothingUntilTheFirstChange) {
  conn_->StartTransaction();
  Select(conn_.Get(), 1);
  Select(conn_.Get(), 2);
  EXPECT_TRUE(conn_->InTransaction());
  EXPECT_TRUE(TableFree());
  Insert(conn_.Get(), 4);
  EXPECT_FALSE(TableFree());
  Select(conn_.Get(), 4);
  conn_->Commit();
  EXPECT_TRUE(TableFree());
  EXPECT_EQ(Ids(), "1,2,3,4");
}

TEST_F(PgLazyTransactionTest, RollbackUndoesWhatFollowedTheReads) {
  conn_->StartTransaction();
  Select(conn_.Get(), 1);
  Insert(conn_.Get(), 5);
  Select(conn_.Get(), 5);
  EXPECT_THROW(Insert(conn_.Get(), 5), EKeyViolation);
  Insert(conn_.Get(), 6);
  conn_->Rollback();
  EXPECT_EQ(Ids(), "1,2,3");
  // The next transaction reads without beginning one again.
  conn_->StartTransaction();
  Select(conn_.Get(), 2);
  EXPECT_TRUE(TableFree());
  conn_->Commit();
}

TEST_F(PgLazyTransactionTest, FailedReadBeforeAnyChangeLosesNothing) {
  conn_->StartTransaction();
  ComPtr<IqelQuery> bad;
  conn_->PrepareQuery("select 1/0 as z", bad.Receive());
  EXPECT_THROW(bad->Open(), EDatabaseError);
  Insert(conn_.Get(), 7);
  conn_->PrepareQuery("select 1/0 as z", bad.Receive());
  EXPECT_THROW(bad->Open(), EDatabaseError);
  Select(conn_.Get(), 7);
  conn_->Commit();
  EXPECT_EQ(Ids(), "1,2,3,7");
}

TEST_F(PgLazyTransactionTest, OlderCursorReadableAcrossTheStart) {
  conn_->StartTransaction();
  ComPtr<IqelQuery> rows;
  conn_->PrepareQuery("select id from lz_items order by id", rows.Receive());
  rows->Open();
  Insert(conn_.Get(), 8);
  std::string seen;
  ComPtr<IqelFields> fields;
  rows->GetFields(fields.Receive());
  for (int guard = 0; !rows->Eof() && guard < 10; ++guard) {
    VarData value;
    fields->GetValue(0, value.Out());
    seen += std::to_string(value.AsInt64()) + ",";
    rows->MoveBy(1);
  }
  EXPECT_EQ(seen, "1,2,3,");
  conn_->Commit();
  EXPECT_EQ(Ids(), "1,2,3,8");
}

TEST_F(PgLazyTransactionTest, DatabaseLockAfterReadsHeldToTheEnd) {
  conn_->StartTransaction();
  Select(conn_.Get(), 1);
  conn_->DbLock("LZ_LOCK");
  EXPECT_EQ(PgServer::Psql("select pg_try_advisory_xact_lock(hashtext('LZ_LOCK'))"), "f\n");
  conn_->Commit();
  EXPECT_EQ(PgServer::Psql("select pg_try_advisory_xact_lock(hashtext('LZ_LOCK'))"), "t\n");
}

TEST_F(PgLazyTransactionTest, StricterIsolationBeginsAtOnce) {
  // A session whose transactions read repeatable: a select takes the snapshot of the
  // whole transaction, so the transaction begins with it.
  auto* raw = new TqelPOSTGRESConnection();
  ComPtr<IqelConnection> strict(raw);
  TDataSourceInfo info;
  info.Database = PgServer::Dsn();
  info.User = "qel";
  info.Password = PgServer::Password();
  auto params = OdbcConnectionParams("POSTGRES", info);
  params.emplace_back("ConnSettings", "set default_transaction_isolation to 'repeatable read'");
  raw->SetUp("POSTGRES", "pg", params, 0);
  strict->OpenDatabase();
  strict->StartTransaction();
  Select(strict.Get(), 1);
  EXPECT_FALSE(TableFree());
  // Its snapshot stands: a row committed since is not seen.
  Exec("insert into lz_items values (9)");
  ComPtr<IqelQuery> q = WithId(strict.Get(), "select id from lz_items where id = :ID", 9);
  q->Open();
  EXPECT_TRUE(q->Eof());
  strict->Commit();
  EXPECT_TRUE(TableFree());
}

// ---- the calls made ----

class PgLazyTransactionCallsTest : public RecordedPostgresTest {
 protected:
  void SetUp() override {
    recorder_.Answer("show transaction_isolation",
                     CannedResult::Rows({{"transaction_isolation"}}, {{"read committed"}}));
    recorder_.Answer("insert into DUP", CannedResult::Failure("23505", 7, "duplicate key value"));
    recorder_.Answer("select BAD", CannedResult::Failure("22012", 7, "division by zero"));
    OpenRecordedPostgres();
  }
};

TEST_F(PgLazyTransactionCallsTest, ReadOnlyTransactionsSendOnlyTheirSelects) {
  conn_->StartTransaction();
  Exec("select A from T");
  Exec("select BAD from T", true);
  Exec("select B from T");
  conn_->Commit();
  conn_->StartTransaction();
  Exec("select C from T");
  conn_->Rollback();
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{
                                 "execute select A from T []",
                                 "execute select BAD from T []",
                                 "execute select B from T []",
                                 "execute select C from T []",
                             }));
}

TEST_F(PgLazyTransactionCallsTest, FirstChangeBeginsTheServersTransaction) {
  conn_->StartTransaction();
  Exec("select A from T");
  Exec("insert into T values (1)");
  Exec("insert into DUP values (1)", true);
  Exec("select B from T");
  conn_->Commit();
  // A first change that fails ends the transaction it began; what follows begins anew.
  conn_->StartTransaction();
  Exec("insert into DUP values (1)", true);
  Exec("select C from T");
  Exec("insert into T values (2)");
  conn_->Commit();
  conn_->StartTransaction();
  conn_->BeginSavePoint("SP_1");
  conn_->Rollback();
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{
                                 "execute select A from T []",
                                 "autocommit off",
                                 "execute insert into T values (1) []",
                                 "exec SAVEPOINT qel_statement_svp",
                                 "execute insert into DUP values (1) []",
                                 "exec ROLLBACK TO SAVEPOINT qel_statement_svp",
                                 "execute select B from T []",
                                 "commit",
                                 "autocommit on",
                                 "autocommit off",
                                 "execute insert into DUP values (1) []",
                                 "rollback",
                                 "execute select C from T []",
                                 "execute insert into T values (2) []",
                                 "commit",
                                 "autocommit on",
                                 "autocommit off",
                                 "exec SAVEPOINT SP_1",
                                 "rollback",
                                 "autocommit on",
                             }));
}

}  // namespace
}  // namespace qel::test
