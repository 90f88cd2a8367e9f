/*
 * Gives pool tests two databases that are reached by alias. SetUp records each alias with its
 * connection settings in a shared map and makes the data source reader answer with one database
 * type, whose factory looks the alias up in that map and opens the connection. The reader and the
 * change log are set outside the fixture object, so TearDown clears them again. The base fixture
 * is set up first and torn down last.
 */
#include "datapool/data_pool_fixture.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "db/change_log_files.h"
#include "db/connection_factory_registry.h"
#include "firebird/ib_statement.h"
#include "foundation/log_files.h"

namespace qel::test {
namespace {

// The databases behind the test aliases, by alias.
std::mutex g_sources_lock;
// Hands out the map itself, so a caller must hold g_sources_lock for as long as it uses the
// reference or an iterator.
std::map<std::string, TDataSourceInfo>& Sources() {
  static std::map<std::string, TDataSourceInfo> sources;
  return sources;
}

class TestFactory final : public RefCounted, public IqelConnectionFactory {
 public:
  HRESULT QueryInterface(const TGUID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void CreateConnection(const char* alias, int32_t, IqelConnection** result) override {
    TDataSourceInfo info;
    const std::string name(TextArg(alias));
    {
      // The settings are copied out under the lock and the connection is opened after it is let
      // go, so a slow open does not block other lookups.
      std::lock_guard guard(g_sources_lock);
      const auto found = Sources().find(name);
      if (found == Sources().end()) throw Exception("Unknown test alias " + name);
      info = found->second;
    }
    *result = ComPtr<IqelConnection>(TqelIBConnection::Open(name, info).Get()).Detach();
  }
};

// Each statement has a transaction of its own because Firebird lets rows go into a new table only
// after its creation is committed.
void RunStatements(TIBDatabase& db, std::initializer_list<const char*> statements) {
  for (const char* sql : statements) RunInOwnTransaction(db, sql);
}

constexpr const char* kItems =
    "create table items(id integer not null primary key, name varchar(40))";

}  // namespace

void DataPoolTest::SetUp() {
  IBConnectionTest::SetUp();
  conn_ = nullptr;
  RunStatements(*db_, {kItems});
  name_b_ = TestDatabaseName(folder_->Path(), "second.fdb");
  db_b_ = std::make_unique<TIBDatabase>();
  db_b_->DatabaseName = name_b_;
  db_b_->Params = db_->Params;
  CreateTestDatabase(*db_b_);
  RunStatements(*db_b_, {"create table qelsys_main(guid varchar(38), datechanged timestamp)",
                         "create table qelsys_mutex(name varchar(100) not null primary key)",
                         "create table qelsys_tmp_tables(body_hash integer, try_count integer,"
                         " body blob sub_type 1, name varchar(64))",
                         kItems,
                         "insert into qelsys_main values('{5E1F7C2A-0000-4000-8000-000000000002}',"
                         " current_timestamp)"});

  // The static initializer runs once per process, so later tests reuse the first registration.
  static const bool registered = [] {
    RegisterConnectionFactory<TestFactory>("DPTEST");
    return true;
  }();
  (void)registered;
  static std::atomic<int> serial{0};
  // The first test gets DPA1 and DPB1, the next DPA2 and DPB2, so entries left in the map by
  // earlier tests are never looked up again.
  const int n = ++serial;
  alias_a_ = "DPA" + std::to_string(n);
  alias_b_ = "DPB" + std::to_string(n);
  {
    std::lock_guard guard(g_sources_lock);
    Sources()[alias_a_] = Info();
    TDataSourceInfo b = Info();
    b.Database = name_b_;
    Sources()[alias_b_] = b;
  }
  // The alias is ignored, so an unknown one is also given this type.
  SetDataSourceReader([](std::string_view, TDataSourceInfo& info) { info.DbType = "DPTEST"; });
  std::filesystem::create_directories(scratch_.Path() / "trace");
  SetLogFolder((scratch_.Path() / "trace").string() + "/");
  SetChangeLogFolder((scratch_.Path() / "logs").string() + "/");
  OpenChangeLogFiles();
}

void DataPoolTest::TearDown() {
  // Pooled attachments must be closed before DropDatabase, which Firebird refuses while others are
  // attached. Find gives null for an alias without a factory.
  for (const std::string& alias : {alias_a_, alias_b_}) {
    if (TqelPooledConnectionFactory* factory = TqelFactoryPool::Instance().Find(alias))
      factory->CloseAll();
  }
  CloseChangeLogFiles();
  SetChangeLogFolder("");
  SetDataSourceReader(nullptr);
  SetGlobalLogLevel(0);
  CloseAllLogs();
  if (db_b_ && db_b_->Connected()) {
    try {
      db_b_->DropDatabase();
    } catch (...) {
    }
  }
  db_b_.reset();
  IBConnectionTest::TearDown();
}

void DataPoolTest::Run(TqelConnectionItem* item, const std::string& sql) {
  ComPtr<IqelQuery> q;
  item->Connection->PrepareQuery(sql.c_str(), q.Receive());
  q->ExecSQL();
}

std::string DataPoolTest::ScalarA(const std::string& sql) {
  return Scalar(Connect(alias_a_).Get(), sql);
}

std::string DataPoolTest::ScalarB(const std::string& sql) {
  // The copy of the settings is pointed at the second file and opened directly, so the pool's
  // reference counts stay untouched.
  TDataSourceInfo b = Info();
  b.Database = name_b_;
  return Scalar(TqelIBConnection::Open(alias_b_, b).Get(), sql);
}

std::string DataPoolTest::TraceText() const {
  return ReadAllFilesUnder(scratch_.Path() / "trace");
}

}  // namespace qel::test
