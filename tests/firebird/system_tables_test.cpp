// The back end's system tables on a database that has none: the first connection makes
// them (and the identity row), so that named locks and temporary tables work at once, also
// when several processes use the database for the first time together.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "db/firebird/ib_connection.h"
#include "firebird/fb_fixture.h"
#include "recordset/variant_convert.h"

extern char** environ;

namespace qel::test {
namespace {

TDataSourceInfo InfoOf(const std::string& database) {
  TDataSourceInfo info;
  info.Database = database;
  info.User = "SYSDBA";
  info.Password = TestPassword();
  info.CodePage = "NONE";
  info.DbType = "FIREBIRD";
  return info;
}

std::string Scalar(IqelConnection* connection, const std::string& sql) {
  ComPtr<IqelQuery> q;
  connection->PrepareQuery(sql.c_str(), q.Receive());
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  VarData v;
  f->GetValue(0, v.Out());
  return VarToText(ToVariant(v.Raw()));
}

// What a first user does with the tables: a named lock and a temporary table.
void UseSystemTables(TqelIBConnection& c) {
  c.StartTransaction();
  c.DbLock("first use");
  const std::string table =
      ReadText([&](IqelString** r) { c.AcquireTempTable("ID INTEGER, TXT VARCHAR(10)", "", r); });
  ComPtr<IqelQuery> q;
  c.PrepareQuery(("insert into " + table + "(ID, TXT) values(1, 'x')").c_str(), q.Receive());
  q->ExecSQL();
  q = nullptr;
  c.DbUnlock();
  c.Commit();
}

class FbSystemTablesTest : public FbDatabaseTest {};

TEST_F(FbSystemTablesTest, TheFirstConnectionMakesThem) {
  auto c = TqelIBConnection::Open("FRESH", InfoOf(name_));
  const std::string guid = ReadText([&](IqelString** r) { c->GetDatabaseGuid(r); });
  EXPECT_EQ(guid.size(), 38u) << guid;
  EXPECT_EQ(guid.front(), '{');
  UseSystemTables(*c);
  EXPECT_EQ(Scalar(c.Get(), "select count(*) from qelsys_main"), "1");
  EXPECT_EQ(Scalar(c.Get(), "select count(*) from qelsys_mutex"), "1");
  EXPECT_EQ(Scalar(c.Get(), "select count(*) from qelsys_tmp_tables"), "1");
  c->Rollback();
  // Another connection finds the same identity.
  auto other = TqelIBConnection::Open("FRESH", InfoOf(name_));
  EXPECT_EQ(ReadText([&](IqelString** r) { other->GetDatabaseGuid(r); }), guid);
}

// Runs only inside a child started by the test below.
TEST(FbSystemTablesChild, FirstUse) {
  const char* path = std::getenv("QEL_FB_SYSTEM_TABLES_DB");
  if (!path) GTEST_SKIP() << "started by SeveralProcessesAtOnce";
  auto c = TqelIBConnection::Open("FRESH", InfoOf(path));
  EXPECT_EQ(ReadText([&](IqelString** r) { c->GetDatabaseGuid(r); }).size(), 38u);
  UseSystemTables(*c);
}

TEST_F(FbSystemTablesTest, SeveralProcessesAtOnce) {
  if (UsingServer()) GTEST_SKIP() << "embedded only";
  RunChildTests("FbSystemTablesChild.FirstUse", "QEL_FB_SYSTEM_TABLES_DB=" + name_, 3);
  TIBTransaction tr(*db_);
  tr.StartTransaction();
  TIBSQL q(*db_, &tr);
  q.SetSQL("select (select count(*) from qelsys_main), (select count(*) from qelsys_mutex),"
           " (select count(distinct name) from qelsys_tmp_tables) from rdb$database");
  q.ExecQuery();
  EXPECT_EQ(q.FieldAsInt64(0), 1);
  EXPECT_EQ(q.FieldAsInt64(1), 1);
  EXPECT_EQ(q.FieldAsInt64(2), 1);
}

}  // namespace
}  // namespace qel::test
