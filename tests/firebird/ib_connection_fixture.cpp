/*
 * Extends the plain database fixture with the system tables and one guid row, then opens a
 * connection through the same data source description that tests use for further ones.
 */
#include "firebird/ib_connection_fixture.h"

#include "recordset/variant_convert.h"

namespace qel::test {

void IBConnectionTest::SetUp() {
  FbDatabaseTest::SetUp();
  Exec("create table qelsys_main(guid varchar(38), datechanged timestamp)");
  Exec("create table qelsys_mutex(name varchar(100) not null primary key)");
  Exec("create table qelsys_tmp_tables(body_hash integer, try_count integer,"
       " body blob sub_type 1, name varchar(64))");
  Exec("insert into qelsys_main values('{5E1F7C2A-0000-4000-8000-000000000001}',"
       " current_timestamp)");
  // Opened last, so the connection finds the tables and the guid row in place.
  conn_ = Connect();
}

void IBConnectionTest::TearDown() {
  // Released before the base class drops the database, which this attachment would otherwise hold
  // in use.
  conn_ = nullptr;
  FbDatabaseTest::TearDown();
}

TDataSourceInfo IBConnectionTest::Info(const std::string& db_type) const {
  TDataSourceInfo info;
  info.Database = name_;
  info.User = "SYSDBA";
  info.Password = TestPassword();
  info.CodePage = "NONE";
  info.DbType = db_type;
  return info;
}

ComPtr<TqelIBConnection> IBConnectionTest::Connect(const std::string& alias,
                                                   const std::string& db_type) const {
  return TqelIBConnection::Open(alias, Info(db_type));
}

std::string IBConnectionTest::Scalar(IqelConnection* connection, const std::string& sql) {
  ComPtr<IqelQuery> q;
  connection->PrepareQuery(sql.c_str(), q.Receive());
  q->Open();
  ComPtr<IqelFields> f;
  q->GetFields(f.Receive());
  VarData v;
  // Reads column 0 without testing Eof, so the query has to yield a row, as a count does.
  f->GetValue(0, v.Out());
  return VarToText(ToVariant(v.Raw()));
}

}  // namespace qel::test
