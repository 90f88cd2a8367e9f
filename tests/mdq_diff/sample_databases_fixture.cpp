/*
 * Builds the sample shop on both back ends from one draw of rows, then lends out one cached
 * connection for each. The first call that needs the databases makes them; a std::exception on the
 * way is kept as text for that back end, so the other can still be tested. A script runner borrows
 * the connection, starts a transaction, feeds case parameters to the engine through a callback and
 * rolls back when destroyed. Since runners on one back end share its connection, they are meant to
 * follow one another, not overlap.
 */
#include "mdq_diff/sample_databases_fixture.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

#include "db/firebird/ib_connection.h"
#include "db/sql_statements.h"
#include "firebird/fb_fixture.h"
#include "firebird/ib_statement.h"
#include "foundation/local_counters.h"
#include "mdq_diff/case_params.h"
#include "mdq_diff/seeded_orders.h"
#include "odbc/odbc_connection_fixture.h"
#include "odbc/pg_server_fixture.h"
#include "script/recordset_copy.h"
#include "recordset/recordset_adapter.h"
#include "recordset/var_data.h"
#include "recordset/variant_convert.h"
#include "server/counters/counter_generator.h"
#include "server/counters/nsu_manager.h"

namespace qel::test {
namespace {

// Reaches the ODBC tests' one-time set-up: the server, the factories, the data sources.
struct ShopOdbcSetUp : OdbcTest {
  static void Run() { SetUpTestSuite(); }
};

// Binary mode keeps the file's bytes and line ends as they are. A file that cannot be opened
// yields an empty text, not an exception.
std::string SchemaText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ShopDatabases {
  uint32_t seed = 0;
  std::unique_ptr<TempFolder> folder;
  std::string firebird_name;
  std::string firebird_failure;
  std::string postgres_failure;
  // Kept open between tests: opening costs more than most of the cases' queries.
  ComPtr<IqelConnection> firebird;
  ComPtr<IqelConnection> postgres;
};

void MakeFirebird(ShopDatabases& s, const std::vector<std::string>& inserts) {
  s.folder = std::make_unique<TempFolder>();
  s.firebird_name = TestDatabaseName(s.folder->Path(), "shop.fdb");
  TIBDatabase db;
  db.DatabaseName = s.firebird_name;
  db.Params = {"user_name=SYSDBA", "password=" + TestPassword(), "lc_ctype=NONE"};
  CreateTestDatabase(db);
  // The script's own commits are skipped because each statement already runs in a transaction of
  // its own.
  for (const std::string& statement : SplitSqlStatements(SchemaText(std::string(QEL_SAMPLE_FOLDER) + "/schema.sql")))
    if (!IsCommitStatement(statement)) RunInOwnTransaction(db, statement);
  // Clears whatever rows the schema script inserted, so that only the seeded ones remain. ORDERS
  // goes first because its rows refer to customers and products by id.
  for (const char* table : {"ORDERS", "CUSTOMERS", "PRODUCTS"}) RunInOwnTransaction(db, std::string("delete from ") + table);
  for (const std::string& sql : inserts) RunInOwnTransaction(db, sql);
  db.Close();
}

void MakePostgres(ShopDatabases& s, const std::vector<std::string>& inserts) {
  ShopOdbcSetUp::Run();
  if (!PgServer::Start()) {
    s.postgres_failure = "no PostgreSQL server: " + PgServer::Error();
    return;
  }
  // The server may still hold these tables from earlier use, unlike the Firebird file in its new
  // folder, so the script starts by dropping them. Everything is gathered into one text and sent
  // in a single Psql call.
  std::string script = "drop table if exists orders, customer_photos, customers, products cascade;\n";
  for (const std::string& statement :
       SplitSqlStatements(SchemaText(std::string(QEL_SAMPLE_FOLDER) + "/schema_postgres.sql"))) {
    if (IsCommitStatement(statement)) continue;
    script += statement + ";\n";
  }
  script += "delete from ORDERS; delete from CUSTOMERS; delete from PRODUCTS;\n";
  for (const std::string& sql : inserts) script += sql + ";\n";
  const std::string said = PgServer::Psql(script);
  // Failure is recognised by the word ERROR in what Psql returns, and the whole output is kept as
  // the reason.
  if (said.find("ERROR") != std::string::npos) s.postgres_failure = "the sample's schema or rows: " + said;
}

// Kept outside TheShopDatabases so that CloseConnections can reach it without triggering the
// making of the databases.
ShopDatabases shop_databases;
bool shop_databases_made = false;

// The rows are drawn once and passed to both makers, which differ only in the insert dialect.
// Catching each maker's exceptions separately also lets call_once finish, so a failed set-up is
// reported by Failure and not tried again by every test.
ShopDatabases& TheShopDatabases() {
  static std::once_flag once;
  std::call_once(once, [] {
    shop_databases_made = true;
    shop_databases.seed = mdq_diff::SeedFromEnvironment();
    std::printf("Seeded sample rows: seed %u (QEL_MDQ_DIFF_SEED=%u reproduces them)\n", shop_databases.seed, shop_databases.seed);
    const mdq_diff::TSeededRows rows = mdq_diff::DrawRows(shop_databases.seed);
    try {
      MakeFirebird(shop_databases, mdq_diff::InsertStatements(rows, true));
    } catch (const std::exception& e) {
      shop_databases.firebird_failure = std::string("the Firebird database: ") + e.what();
    }
    try {
      MakePostgres(shop_databases, mdq_diff::InsertStatements(rows, false));
    } catch (const std::exception& e) {
      shop_databases.postgres_failure = std::string("the PostgreSQL database: ") + e.what();
    }
  });
  return shop_databases;
}

}  // namespace

// The counter service as the scripts of one runner reach it in process: the broker's
// counter store over a counter file of its own, whose numbers start past the seeded rows'
// keys, so a key a script takes from it (an insert's "#return") is the same on each back
// end.
class CaseCounters {
 public:
  // Above the largest seeded id, which is the 3000 of the orders, so a key taken from the counter
  // does not collide with a seeded row.
  static constexpr int32_t kLastSeededKey = 9000;

  CaseCounters()
      : manager_(folder_.Path() + "/counters.nsulocal", 1, kLastSeededKey, std::numeric_limits<int32_t>::max(),
                 nullptr),
        provider_(TLocalCounters::Instance().Register(
            "", DefaultCounterPort(),
            [this](const std::string& alias, const std::string& name, int32_t step) {
              return manager_.GetNext(alias, name, step);
            })) {}
  // The registered callback captures this object and uses manager_, so it is withdrawn before the
  // members are destroyed.
  ~CaseCounters() { TLocalCounters::Instance().Unregister(provider_); }
  CaseCounters(const CaseCounters&) = delete;
  CaseCounters& operator=(const CaseCounters&) = delete;

 private:
  // Declaration order matters: the manager's file lies in this folder, and the provider's callback
  // needs the manager. Destruction runs the other way, so the folder goes last.
  TempFolder folder_;
  TNsuManager manager_;
  TLocalCounter* provider_;
};

std::string BackEndName(TBackEnd back_end) { return back_end == TBackEnd::kFirebird ? "Firebird" : "PostgreSQL"; }

uint32_t SampleDatabases::Seed() { return TheShopDatabases().seed; }

// Asking makes the databases if need be. Tests assert on this before they build a runner, since
// Connect does not look at the failure texts.
std::string SampleDatabases::Failure(TBackEnd back_end) {
  const ShopDatabases& s = TheShopDatabases();
  return back_end == TBackEnd::kFirebird ? s.firebird_failure : s.postgres_failure;
}

ComPtr<IqelConnection> SampleDatabases::Connect(TBackEnd back_end) {
  ShopDatabases& s = TheShopDatabases();
  if (back_end == TBackEnd::kPostgres) {
    if (!s.postgres) s.postgres = OpenOdbc("pg");
    return s.postgres;
  }
  if (!s.firebird) {
    TDataSourceInfo info;
    info.Database = s.firebird_name;
    info.User = "SYSDBA";
    info.Password = TestPassword();
    info.CodePage = "NONE";
    info.DbType = "FIREBIRD";
    s.firebird = ComPtr<IqelConnection>(TqelIBConnection::Open("SAMPLE", info).Get());
  }
  return s.firebird;
}

// Drops only the cached references. The databases stay, and the next Connect opens a new
// connection; a living ScriptRunner still holds its own reference.
void SampleDatabases::CloseConnections() {
  if (!shop_databases_made) return;  // nothing to close, and no reason to make the databases now
  shop_databases.firebird = nullptr;
  shop_databases.postgres = nullptr;
}

ScriptRunner::ScriptRunner(TBackEnd back_end)
    : connection_(SampleDatabases::Connect(back_end)),
      counters_(std::make_unique<CaseCounters>()),
      engine_(new TqelCustomScriptEngine) {
  if (back_end == TBackEnd::kPostgres) engine_->SetDriverName("POSTGRES");
  engine_->SetConnection(connection_.Get());
  // Reads params_ at the moment the script asks for a variable, so each run only has to replace
  // the list, not the handler.
  engine_->OnResolveVariable = [this](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                      int32_t& kind, Variant& value) {
    found = mdq_diff::ResolveCaseParam(params_, name, kind, value);
  };
  connection_->StartTransaction();
}

// The engine is shut down and released while its connection and transaction still stand. The
// rollback then undoes what the scripts wrote, leaving the seeded rows for the next runner; it is
// skipped if no transaction is open any more.
ScriptRunner::~ScriptRunner() {
  engine_->Shutdown();
  engine_ = nullptr;
  if (connection_->InTransaction()) connection_->Rollback();
}

// A script without a result set has no fields, so the loop never starts and the answer is empty.
// The parameters are stored before the run because the engine asks for them during it.
mdq_diff::TRows ScriptRunner::Run(const std::string& script, const std::vector<mdq_diff::TCaseParam>& params) {
  params_ = params;
  engine_->RunScript(script);
  mdq_diff::TRows rows;
  // Bounded: the largest answer of the cases is a few hundred rows.
  for (int n = 0; n < 100000 && engine_->GetFieldCount() > 0 && !engine_->GetEof(); ++n) {
    mdq_diff::TRow row;
    for (int32_t i = 0; i < engine_->GetFieldCount(); ++i) {
      VarData value;
      engine_->GetFieldValue(i, value.Out());
      row.push_back(value.IsNull() ? "<null>" : VarToText(ToVariant(value.Raw())));
    }
    rows.push_back(std::move(row));
    engine_->Next();
  }
  return rows;
}

std::unique_ptr<TqelRecordset> ScriptRunner::RunToRecordset(const std::string& script) {
  // Variables given to an earlier Run must not answer this script.
  params_.clear();
  engine_->RunScript(script);
  auto copy = std::make_unique<TqelRecordset>();
  // Without a result set there is nothing to copy, and the caller gets the newly made recordset,
  // not a null pointer.
  if (engine_->GetFieldCount() == 0) return copy;
  const ComPtr<IqelData> data = CopyDataToRecordset(*engine_);
  // The cast relies on CopyDataToRecordset returning a TqelRecordsetAdapter behind the interface;
  // if it ever returns another type, this line must change with it.
  copy->CopyFrom(static_cast<TqelRecordsetAdapter*>(data.Get())->Recordset(), false, true);
  return copy;
}

}  // namespace qel::test
