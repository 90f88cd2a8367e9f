// The broker's own tables made at their first use on PostgreSQL: while a caller's
// transaction is open and holds a named lock, the table is made on a connection of its
// own and committed at once, so the broker's other connections see it, and the caller's
// rollback does not take it away.
#include <gtest/gtest.h>

#include "db/odbc/postgres_system_tables.h"
#include "db/system_tables.h"
#include "odbc/odbc_connection_fixture.h"

namespace qel::test {
namespace {

class OdbcSystemTableTest : public OdbcTest {
 protected:
  void SetUp() override {
    OdbcTest::SetUp();
    Exec("drop table if exists qelsys_probe_values");
    ForgetEnsuredSystemTables();
  }
  void TearDown() override {
    OdbcTest::TearDown();
    Exec("drop table if exists qelsys_probe_values");
    ForgetEnsuredSystemTables();
  }
  static constexpr char kDdl[] = "create table QELSYS_PROBE_VALUES (NAME varchar(20) not null primary key)";
};

TEST_F(OdbcSystemTableTest, MadeInsideACallersLockedTransactionOutlivesItsRollback) {
  conn_->StartTransaction();
  conn_->DbLock("probe");
  Scalar("select count(*) from qelsys_main");
  EnsureSystemTable("pg", "QELSYS_PROBE_VALUES", kDdl);
  // Another connection sees it before the caller ends its transaction.
  ComPtr<IqelConnection> other = OpenOdbc("pg");
  EXPECT_TRUE(other->TableExists("QELSYS_PROBE_VALUES"));
  // The caller uses it in its transaction, then rolls back: the table stays.
  Scalar("select count(*) from qelsys_probe_values");
  conn_->Rollback();
  EXPECT_TRUE(other->TableExists("QELSYS_PROBE_VALUES"));
  EXPECT_EQ(Scalar(other.Get(), "select count(*) from qelsys_probe_values"), "0");
}

TEST_F(OdbcSystemTableTest, ATableThatExistsIsLeftAsItIs) {
  Exec(std::string(kDdl));
  Exec("insert into qelsys_probe_values values ('kept')");
  EnsureSystemTable("pg", "QELSYS_PROBE_VALUES", kDdl);
  EnsureSystemTable("pg", "QELSYS_PROBE_VALUES", kDdl);
  EXPECT_EQ(Scalar("select name from qelsys_probe_values"), "kept");
}

TEST_F(OdbcSystemTableTest, AStatementThatFailsIsRaisedAndTriedAgainNextTime) {
  EXPECT_THROW(EnsureSystemTable("pg", "QELSYS_PROBE_VALUES", "create tabel nonsense"), std::exception);
  EXPECT_FALSE(conn_->TableExists("QELSYS_PROBE_VALUES"));
  EnsureSystemTable("pg", "QELSYS_PROBE_VALUES", kDdl);
  EXPECT_TRUE(conn_->TableExists("QELSYS_PROBE_VALUES"));
}

// The lock and trace tables a data source lacks are made by the process's first connection
// to it, committed before it serves: another connection sees them at once, and a caller's
// rollback cannot take them away. The identity row of qelsys_main stays the one it was.
TEST_F(OdbcSystemTableTest, TheFirstConnectionMakesTheLockAndTraceTablesCommitted) {
  Exec("drop table if exists qelsys_mutex");
  Exec("drop table if exists qelsys_trace");
  const std::string identity = Scalar("select guid from qelsys_main");
  ForgetPostgresSystemTables();
  ComPtr<IqelConnection> first = OpenOdbc("pg");
  first->StartTransaction();
  first->Rollback();
  for (const char* table : {"qelsys_mutex", "qelsys_trace", "qelsys_main"})
    EXPECT_TRUE(conn_->TableExists(table)) << table;
  EXPECT_EQ(Scalar("select count(*) from qelsys_trace"), "0");
  EXPECT_EQ(Scalar("select count(*) from qelsys_main"), "1");
  EXPECT_EQ(Scalar("select guid from qelsys_main"), identity);
}

}  // namespace
}  // namespace qel::test
