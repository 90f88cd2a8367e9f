/*
 * Brings up the test server and its data sources once per process, then gives each test a fresh
 * connection. The suite setup must come first, since OpenOdbc relies on the factories registered
 * and the data-source file written there. SetUp opens conn_, and TearDown rolls back what a test
 * left open and releases it. Exec works on a connection of its own, so its effects do not depend
 * on conn_'s transaction.
 */
#include "odbc/odbc_connection_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "db/connection_factory_registry.h"
#include "db/odbc/odbc_connection.h"
#include "odbc/pg_server_fixture.h"
#include "platform/program.h"
#include "recordset/var_data.h"

namespace qel::test {
namespace {

// Every process copies one cluster, so the password is the same in all of them and the
// file may be written by each (only the port, in ODBCINI, differs).
void WriteDataSources() {
  const std::string file = platform::ProgramFolder() + "qeldatasources.ini";
  const std::string text = "[DataSources]\npg=" + PgServer::DataSourceEntry() +
                           "\npg_odbc=" + PgServer::Dsn() + ",DBTYPE=ODBC\n";
  // The process id keeps processes that write at the same time off each other's half-written file;
  // the rename then swaps in a complete one.
  const std::string temporary = file + "." + std::to_string(::getpid());
  {
    // The inner scope closes the stream, so the text is flushed before the file is renamed.
    std::ofstream out(temporary);
    out << text;
  }
  // Narrowed before the rename, so the final name never shows up with wider permissions.
  std::filesystem::permissions(temporary, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
  std::rename(temporary.c_str(), file.c_str());
}

}  // namespace

ComPtr<IqelConnection> OpenOdbc(const std::string& alias) {
  ComPtr<IqelConnectionFactory> factory = GetConnectionFactory(alias == "pg" ? "POSTGRES" : "ODBC");
  ComPtr<IqelConnection> connection;
  factory->CreateConnection(alias.c_str(), 0, connection.Receive());
  return connection;
}

void OdbcTest::SetUpTestSuite() {
  static std::once_flag once;
  // gtest calls this for each suite built on the fixture. A failed start only returns here; the
  // assertion in SetUp reports it.
  std::call_once(once, [] {
    if (!PgServer::Start()) return;
    RegisterODBCConnectionFactories();
    WriteDataSources();
    // Entries for ODBC's generic dialect read the credentials from the DSN.
    PgServer::Psql("create table if not exists qelsys_main (guid varchar(40));"
                   "delete from qelsys_main;"
                   "insert into qelsys_main values ('{0DBC0000-0000-4000-8000-000000000047}');");
  });
}

void OdbcTest::SetUp() {
  ASSERT_TRUE(PgServer::Start()) << PgServer::Error();
  conn_ = OpenOdbc("pg");
}

void OdbcTest::TearDown() {
  // conn_ is null when SetUp's assertion failed, as TearDown still runs then.
  if (conn_ && conn_->InTransaction()) conn_->Rollback();
  conn_.Reset();
}

void OdbcTest::Exec(const std::string& sql) {
  ComPtr<IqelConnection> c = OpenOdbc("pg");
  c->ExecuteDDL(sql.c_str());
}

std::string OdbcTest::Scalar(IqelConnection* connection, const std::string& sql) {
  ComPtr<IqelQuery> q;
  connection->NewQuery(q.Receive());
  q->SetSQL(sql.c_str());
  q->Open();
  // No row gives "", while a row holding NULL gives "<null>", so a test can tell them apart.
  if (q->Eof()) return {};
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  ComPtr<IqelString> text;
  VarData value;
  f->GetValue(0, value.Out());
  if (value.IsNull()) return "<null>";
  if (value.IsText()) return value.AsString();
  return std::to_string(value.AsInt64());
}

ComPtr<IqelQuery> PreparedWithId(IqelConnection& connection, const char* sql, int id) {
  ComPtr<IqelQuery> q;
  connection.PrepareQuery(sql, q.Receive());
  ComPtr<IqelParams> params;
  q->GetParams(params.Receive());
  const VarData value(int32_t{id});
  // Binds only; the caller still has to call Open or ExecSQL.
  params->SetValue(0, FieldTypeCode(TFieldType::kInteger), value.In());
  return q;
}

std::string CommittedIds(const std::string& table) {
  // Sorted as numbers before joining, so 2 comes before 10; the trailing line ends are cut,
  // turning "1,2\n" into "1,2".
  std::string ids =
      PgServer::Psql("select string_agg(id::text, ',' order by id) from " + table);
  while (!ids.empty() && (ids.back() == '\n' || ids.back() == '\r')) ids.pop_back();
  return ids;
}

}  // namespace qel::test
