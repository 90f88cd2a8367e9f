// The sample's materialized view on the private PostgreSQL server through ODBC: the
// generator makes the target table, the trigger functions and the reload function at
// once; deletes and updates of orders change the view right away, and eight connections
// changing ORDERS at once leave the view equal to the aggregate query after every batch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "db/connection_factory_registry.h"
#include "db/odbc/odbc_connection.h"
#include "odbc/pg_server_fixture.h"
#include "schema/materialized/matview_generator.h"
#include "schema/matview_workload_fixture.h"
#include "schema/patcher_fixture.h"
#include "schema/patcher_helpers.h"

namespace qel::test {
namespace {

constexpr const char* kAlias = "pgmatview";

ComPtr<IqelConnection> OpenConnection() {
  ComPtr<IqelConnectionFactory> factory = GetConnectionFactory("POSTGRES");
  ComPtr<IqelConnection> connection;
  factory->CreateConnection(kAlias, 0, connection.Receive());
  return connection;
}

class PgSession : public TWorkloadSession {
 public:
  // Writers of one group deadlock now and then; the server finds it sooner than at its
  // default second (the test's user owns the private cluster).
  PgSession() : connection_(OpenConnection()) { connection_->ExecuteDDL("set deadlock_timeout = '50ms'"); }
  void Start() override { connection_->StartTransaction(); }
  void Exec(const std::string& sql) override {
    ComPtr<IqelQuery> query;
    connection_->NewQuery(query.Receive());
    query->SetSQL(sql.c_str());
    query->ExecSQL();
  }
  void Commit() override { connection_->Commit(); }
  void Rollback() override {
    if (connection_->InTransaction()) connection_->Rollback();
  }

 private:
  ComPtr<IqelConnection> connection_;
};

class GeneratingSteps : public TNoTableSteps {
 public:
  void CreateMaterializedViews(TDatabasePatcher& patcher, const std::string& filter) override {
    GenerateMaterializedViews(patcher, filter, tables);
  }
  std::vector<std::string> tables;
};

class MatViewPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PgServer::Start()) << PgServer::Error();
    static std::once_flag once;
    std::call_once(once, [] { RegisterODBCConnectionFactories(); });
    WriteTestDataSource(kAlias, PgServer::DataSourceEntry());
    PgServer::Psql("drop table if exists v_product_months; drop table if exists orders;");
    PgServer::Psql("do $$ begin if to_regclass('qelsys_upd') is not null then "
                   "delete from qelsys_upd where scriptname like 'matview_%'; end if; end $$;");
    PgServer::Psql(kOrdersTable);
  }
  void Generate() {
    PatcherRun run(SampleDictionaryText(), kAlias);
    auto steps = std::make_unique<GeneratingSteps>();
    GeneratingSteps* seen = steps.get();
    run.Patcher().SetTableSteps(std::move(steps));
    const bool ok = run.Execute();
    for (const TPatcherEvent& e : run.events) {
      if (e.kind == kPatcherError) ADD_FAILURE() << e.object << ": " << e.message;
    }
    ASSERT_TRUE(ok);
    EXPECT_TRUE(seen->tables.empty()) << "PostgreSQL's generator adds no table to the dictionary";
  }
  std::vector<std::string> Rows(const std::string& sql) {
    if (!reader_) reader_ = OpenConnection();
    IqelConnection* connection = reader_.Get();
    connection->StartTransaction();
    ComPtr<IqelQuery> query;
    connection->NewQuery(query.Receive());
    query->SetSQL(sql.c_str());
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    std::vector<std::string> rows;
    for (int guard = 0; !query->Eof() && guard < 100000; ++guard) {
      std::string row;
      for (int32_t i = 0; i < fields->GetCount(); ++i) {
        row += (i ? "|" : "") + ColumnText(fields.Get(), i);
      }
      rows.push_back(row);
      query->MoveBy(1);
    }
    query->Close();
    connection->Commit();
    return rows;
  }
  ComPtr<IqelConnection> reader_;
  static void Run(const std::string& sql) {
    PgSession session;
    session.Start();
    session.Exec(sql);
    session.Commit();
  }
};

TEST_F(MatViewPostgresTest, DeletesAndUpdatesOfOrdersChangeTheViewAtOnce) {
  Generate();
  Run("insert into ORDERS values (1, 1, 7, 2, '2026-01-05 10:00:00')");
  Run("insert into ORDERS values (2, 1, 7, 3, '2026-01-20 10:00:00')");
  Run("insert into ORDERS values (3, 1, 7, 4, '2026-02-02 10:00:00')");
  EXPECT_EQ(Rows(kViewRows), (std::vector<std::string>{"7|202601|5|2", "7|202602|4|1"}));
  Run("delete from ORDERS where ID = 1");
  EXPECT_EQ(Rows(kViewRows), (std::vector<std::string>{"7|202601|3|1", "7|202602|4|1"}));
  EXPECT_EQ(Rows("select count(*) from ORDERS"), std::vector<std::string>{"2"})
      << "the delete went through";
  Run("update ORDERS set PRODUCT_ID = 8, QTY = 6 where ID = 2");
  EXPECT_EQ(Rows(kViewRows), (std::vector<std::string>{"7|202602|4|1", "8|202601|6|1"}));
  Run("delete from ORDERS");
  EXPECT_TRUE(Rows(kViewRows).empty());
}

// A run that generated the view marks its definition applied; the next run keeps the
// target and its rows (a row put there by hand survives), and an emptied target is
// filled again.
TEST_F(MatViewPostgresTest, ASecondRunKeepsTheTargetAndAnEmptiedOneIsFilledAgain) {
  Run("insert into ORDERS values (1, 1, 7, 2, '2026-01-05 10:00:00')");
  Generate();
  EXPECT_EQ(Rows("select count(*) from qelsys_upd where scriptname like 'matview_%'"),
            std::vector<std::string>{"1"});
  Run("insert into v_product_months values (99, 202612, 1, 1)");
  Generate();
  EXPECT_EQ(Rows(kViewRows), (std::vector<std::string>{"7|202601|2|1", "99|202612|1|1"}));
  EXPECT_EQ(Rows("select count(*) from qelsys_upd where scriptname like 'matview_%'"),
            std::vector<std::string>{"1"});
  Run("insert into ORDERS values (2, 1, 7, 3, '2026-01-20 10:00:00')");
  EXPECT_EQ(Rows(kViewRows), (std::vector<std::string>{"7|202601|5|2", "99|202612|1|1"}))
      << "the kept target's triggers still count";
  Run("truncate v_product_months");
  Generate();
  EXPECT_EQ(Rows(kViewRows), Rows(kAggregateRows));
}

// Ten writers meet on the view's groups; none of them fails because of the view's
// triggers (no deadlock between them).
TEST_F(MatViewPostgresTest, SampleViewStaysEqualToItsQueryUnderConcurrentWriters) {
  OrdersWorkload workload(WorkloadSeed(), 10);
  {
    PgSession session;
    workload.Seed(session, 25);
  }
  Generate();
  ASSERT_FALSE(Rows(kViewRows).empty()) << "the generation reloads the target";
  EXPECT_EQ(Rows(kViewRows), Rows(kAggregateRows));
  const TSessionMaker maker = [] { return std::make_unique<PgSession>(); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int batch = 0; batch < 6 && std::chrono::steady_clock::now() < deadline; ++batch) {
    workload.RunBatch(maker);
    EXPECT_EQ(Rows(kViewRows), Rows(kAggregateRows)) << "after batch " << batch;
  }
  EXPECT_GT(workload.Counts().committed, 0);
  EXPECT_GT(workload.Counts().cancelled, 0);
  EXPECT_EQ(workload.Counts().failed, 0);
  Run("truncate v_product_months");
  EXPECT_TRUE(Rows(kViewRows).empty());
  Run("select reload_v_product_months()");
  EXPECT_EQ(Rows(kViewRows), Rows(kAggregateRows)) << "after the reload of an emptied target";
}

}  // namespace
}  // namespace qel::test
