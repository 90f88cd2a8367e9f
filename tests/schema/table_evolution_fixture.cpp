/*
 * Gives schema tests a database on Firebird or PostgreSQL and runs SQL in it through registered
 * connection factories. The constructor registers the factories, picks an alias and writes a data
 * source entry for it, or stores an error when the PostgreSQL server does not start. From then on
 * the alias is the link between calls: each statement or query opens a new connection from it, so
 * a call sees what earlier ones committed.
 */
#include "schema/table_evolution_fixture.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "db/connection_factory_registry.h"
#include "db/data_source.h"
#include "db/firebird/ib_connection.h"
#include "db/firebird/ib_database.h"
#include "db/odbc/odbc_connection.h"
#include "odbc/pg_server_fixture.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "schema/patcher_fixture.h"

namespace qel::test {
namespace {

// The factories must be registered before this runs; an entry with no DbType is opened as
// Firebird.
ComPtr<IqelConnection> Open(const std::string& alias) {
  TDataSourceInfo info;
  GetDataSourceInfo(alias, info);
  ComPtr<IqelConnectionFactory> factory =
      GetConnectionFactory(info.DbType.empty() ? "FIREBIRD" : info.DbType);
  ComPtr<IqelConnection> connection;
  factory->CreateConnection(alias.c_str(), 0, connection.Receive());
  return connection;
}

}  // namespace

void EvolutionDatabase::RegisterFactories() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterIBConnectionFactories();
    RegisterODBCConnectionFactories();
  });
}

EvolutionDatabase::EvolutionDatabase(TBackend backend) : backend_(backend) {
  RegisterFactories();
  static std::atomic<int> serial{0};
  // The process id separates test processes and the counter separates databases within one: the
  // second made by process 4120 is tables4120_2.
  alias_ = "tables" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  if (backend == TBackend::kPostgres) {
    if (!PgServer::Start()) {
      // No data source is written on this path, so callers check Error() before they use the
      // alias.
      error_ = PgServer::Error();
      return;
    }
    WriteTestDataSource(alias_, PgServer::DataSourceEntry());
    return;
  }
  folder_ = std::make_unique<TempFolder>();
  const std::string file = TestDatabaseName(folder_->Path(), "tables.fdb");
  TIBDatabase db;
  db.DatabaseName = file;
  db.Params = {"user_name=SYSDBA", "password=" + TestPassword(), "lc_ctype=NONE"};
  CreateTestDatabase(db);
  db.Close();
  WriteTestDataSource(alias_, "\"" + file + "\",DBTYPE=FIREBIRD,USER=SYSDBA,PASS=" + TestPassword());
}

EvolutionDatabase::~EvolutionDatabase() = default;

// A throw from ExecSQL leaves before Commit, and the tests count on that throw to see a refused
// statement.
void EvolutionDatabase::Exec(const std::string& sql) {
  ComPtr<IqelConnection> connection = Open(alias_);
  connection->StartTransaction();
  ComPtr<IqelQuery> query;
  connection->NewQuery(query.Receive());
  query->SetSQL(sql.c_str());
  query->ExecSQL();
  connection->Commit();
  query = nullptr;
  connection->CloseDatabase();
}

void EvolutionDatabase::ExecDirect(const std::string& sql) {
  ComPtr<IqelConnection> connection = Open(alias_);
  connection->ExecuteDDL(sql.c_str());
  if (connection->InTransaction()) connection->Commit();
  connection->CloseDatabase();
}

// The rows (1,'x') and (2,null) come back as "1|x\n2|null"; a result without rows gives an empty
// string.
std::string EvolutionDatabase::Rows(const std::string& sql) {
  ComPtr<IqelConnection> connection = Open(alias_);
  connection->StartTransaction();
  ComPtr<IqelQuery> query;
  connection->PrepareQuery(sql.c_str(), query.Receive());
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  std::string text;
  for (; !query->Eof(); query->MoveBy(1)) {
    if (!text.empty()) text += "\n";
    for (int32_t i = 0; i < fields->GetCount(); ++i) {
      if (i > 0) text += "|";
      VarData value;
      fields->GetValue(i, value.Out());
      text += fields->IsNull(i) ? "null" : VarToText(ToVariant(value.Raw()));
    }
  }
  query->Close();
  connection->Commit();
  query = nullptr;
  fields = nullptr;
  connection->CloseDatabase();
  return text;
}

void EvolutionDatabase::DropTables(const std::vector<std::string>& tables) {
  ComPtr<IqelConnection> connection = Open(alias_);
  std::vector<std::string> all = tables;
  all.insert(all.end(), {"qelsys_activity", "qelsys_main", "qelsys_upd", "qelsys_sp_compact"});
  for (const std::string& table : all) {
    // Dropping a table that does not exist throws; catching it per table lets the remaining drops
    // go on.
    try {
      connection->ExecuteDDL(("drop table " + table).c_str());
    } catch (const std::exception&) {
    }
    // Ends a transaction that a failed drop left open, since PostgreSQL refuses further statements
    // in a failed one.
    if (connection->InTransaction()) connection->Rollback();
  }
}

}  // namespace qel::test
