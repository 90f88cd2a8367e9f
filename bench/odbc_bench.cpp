// The ODBC back end on PostgreSQL beside libpq used directly, on one table of 100,000
// rows of a private server (scripts/pg_test_server.sh): a one-row select by key from 1
// and 8 threads (each thread with its own connection; libpq with a prepared statement),
// and fetching every row. Both also run on psqlODBC used straight (through the driver
// manager with the connection options ours uses: SQLExecute of a statement prepared once,
// SQLExecDirect and blocks of bound columns for the fetch): the floor of any layer over
// the driver. After the runs each figure is printed as a ratio to its libpq
// counterpart, both measured in this run one right after the other. Preloaded with bench's
// malloc counter (LD_PRELOAD=.../libmalloc_counter.so), the selects by key also count the
// process's heap allocations per call ("allocs/call").
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <map>
#include <vector>
#include <random>
#include <string>

#include "db/data_source.h"
#include "db/odbc/odbc_api.h"
#include "db/odbc/odbc_connection.h"
#include "odbc/pg_server_fixture.h"
#include "process_cost.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

using test::PgServer;

// Heap allocations per iteration of the process's threads, from the first thread's view
// (at 1 thread, exactly the calls'); nothing without the preloaded counter.
class AllocationCount {
 public:
  explicit AllocationCount(const benchmark::State& state)
      : start_(state.thread_index() == 0 ? bench::OwnAllocations() : -1) {}
  void Report(benchmark::State& state) const {
    if (start_ < 0 || state.iterations() == 0) return;
    const double per_call = static_cast<double>(bench::OwnAllocations() - start_) /
                            static_cast<double>(state.iterations() * state.threads());
    state.counters["allocs/call"] = per_call;
  }

 private:
  int64_t start_;
};

constexpr int kRows = 100000;

const char* kByKey = "select id, name, price, changed, qty from items where id = $1";
const char* kByKeyNamed = "select id, name, price, changed, qty from items where id = :ID";
const char* kAll = "select id, name, price, changed, qty from items";

void MakeTable() {
  PgServer::Psql(
      "drop table if exists items;"
      "create table items (id integer primary key, name varchar(60), price numeric(15,2), "
      "changed timestamp, qty integer);"
      "insert into items select n, 'item ' || n, n * 0.25, timestamp '2026-01-01' + n * "
      "interval '1 minute', n % 100 from generate_series(0, 99999) as n;"
      "analyze items;");
}

ComPtr<IqelConnection> OpenOdbc() {
  auto* raw = new TqelPOSTGRESConnection();
  ComPtr<IqelConnection> connection(raw);
  TDataSourceInfo info;
  info.Database = PgServer::Dsn();
  info.User = "qel";
  info.Password = PgServer::Password();
  raw->SetUp("POSTGRES", "bench", OdbcConnectionParams("POSTGRES", info), 0);
  connection->OpenDatabase();
  return connection;
}

PGconn* OpenLibpq() {
  const std::string text = "host=127.0.0.1 port=" + std::to_string(PgServer::Port()) +
                           " dbname=qeltest user=qel";
  PGconn* conn = PQconnectdb(text.c_str());
  if (PQstatus(conn) != CONNECTION_OK) std::fprintf(stderr, "%s", PQerrorMessage(conn));
  PQclear(PQexec(conn, "set client_encoding to 'WIN1252'"));
  return conn;
}

void BM_SelectByKey_Direct(benchmark::State& state) {
  PGconn* conn = OpenLibpq();
  PQclear(PQprepare(conn, "by_key", kByKey, 1, nullptr));
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
  const AllocationCount allocations(state);
  for (auto _ : state) {
    const std::string key = std::to_string(random() % kRows);
    const char* values[] = {key.c_str()};
    PGresult* result = PQexecPrepared(conn, "by_key", 1, values, nullptr, nullptr, 0);
    int64_t sum = 0;
    for (int k = 0; k < PQnfields(result); ++k) sum += PQgetvalue(result, 0, k)[0];
    benchmark::DoNotOptimize(sum);
    PQclear(result);
  }
  allocations.Report(state);
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations());
}

void BM_SelectByKey_Qel(benchmark::State& state) {
  ComPtr<IqelConnection> conn = OpenOdbc();
  conn->StartTransaction();
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
  const AllocationCount allocations(state);
  for (auto _ : state) {
    ComPtr<IqelQuery> q;
    conn->PrepareQuery(kByKeyNamed, q.Receive());
    ComPtr<IqelParams> params;
    q->GetParams(params.Receive());
    const VarData key(static_cast<int32_t>(random() % kRows));
    params->SetValue(0, 3, key.In());
    q->Open();
    ComPtr<IqelFields> fields;
    q->GetFields(fields.Receive());
    int64_t sum = 0;
    char buffer[128];
    for (int32_t k = 0; k < fields->GetCount(); ++k) {
      fields->GetData(k, buffer, sizeof buffer);
      sum += buffer[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  allocations.Report(state);
  conn->Rollback();
  state.SetItemsProcessed(state.iterations());
}

void BM_Fetch100k_Direct(benchmark::State& state) {
  PGconn* conn = OpenLibpq();
  for (auto _ : state) {
    PGresult* result = PQexec(conn, kAll);
    int64_t sum = 0;
    const int rows = PQntuples(result);
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < PQnfields(result); ++k) sum += PQgetvalue(result, r, k)[0];
    benchmark::DoNotOptimize(sum);
    PQclear(result);
    if (rows != kRows) state.SkipWithError("row count");
  }
  PQfinish(conn);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// psqlODBC used straight, with the connection options ours uses and the client encoding
// it sets; SQL_NULL_HDBC when it could not connect.
SQLHDBC OpenDriver() {
  TDataSourceInfo info;
  info.Database = PgServer::Dsn();
  info.User = "qel";
  info.Password = PgServer::Password();
  std::string text;
  for (const auto& [name, value] : OdbcConnectionParams("POSTGRES", info))
    text += (text.empty() ? "" : ";") + name + "=" + BracedConnectionValue(value);
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_DBC, OdbcEnvironment(), &dbc);
  SQLSMALLINT out_length = 0;
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                      static_cast<SQLSMALLINT>(text.size()), nullptr, 0, &out_length,
                                      SQL_DRIVER_NOPROMPT))) {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return SQL_NULL_HDBC;
  }
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  std::string encoding = "set client_encoding to 'WIN1252'";
  SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(encoding.data()), SQL_NTS);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return dbc;
}

// A connection of the driver used straight with one statement handle, both let go at the
// end; Open() is false when it could not connect.
struct DriverStatement {
  SQLHDBC dbc = OpenDriver();
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  DriverStatement() {
    if (dbc != SQL_NULL_HDBC) SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  }
  ~DriverStatement() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (dbc == SQL_NULL_HDBC) return;
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  bool Open() const { return stmt != SQL_NULL_HSTMT; }
};

// The driver's own floor of a select by key: prepared once, the key bound once, each call
// an execute, one fetch into bound columns and a close.
void BM_SelectByKey_Driver(benchmark::State& state) {
  const DriverStatement driver;
  if (!driver.Open()) {
    state.SkipWithError("SQLDriverConnect");
    return;
  }
  SQLHSTMT stmt = driver.stmt;
  std::string by_key = "select id, name, price, changed, qty from items where id = ?";
  SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(by_key.data()), SQL_NTS);
  int64_t key = 0, id = 0, qty = 0;
  char name[61], price[20];
  SQL_TIMESTAMP_STRUCT stamp{};
  SQLLEN lengths[5] = {};
  SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_INTEGER, 0, 0, &key, 0, nullptr);
  SQLBindCol(stmt, 1, SQL_C_SBIGINT, &id, sizeof id, &lengths[0]);
  SQLBindCol(stmt, 2, SQL_C_CHAR, name, sizeof name, &lengths[1]);
  SQLBindCol(stmt, 3, SQL_C_CHAR, price, sizeof price, &lengths[2]);
  SQLBindCol(stmt, 4, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &lengths[3]);
  SQLBindCol(stmt, 5, SQL_C_SBIGINT, &qty, sizeof qty, &lengths[4]);
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
  const AllocationCount allocations(state);
  for (auto _ : state) {
    key = static_cast<int64_t>(random() % kRows);
    if (!SQL_SUCCEEDED(SQLExecute(stmt)) || !SQL_SUCCEEDED(SQLFetch(stmt))) {
      state.SkipWithError("SQLExecute");
      break;
    }
    benchmark::DoNotOptimize(id + name[0] + price[0] + stamp.minute + qty);
    SQLFreeStmt(stmt, SQL_CLOSE);
  }
  allocations.Report(state);
  state.SetItemsProcessed(state.iterations());
}

// The driver's own floor of the fetch: one statement, 512-row blocks fetched into column
// arrays bound once, each value touched as the others do.
void BM_Fetch100k_Driver(benchmark::State& state) {
  const DriverStatement driver;
  if (!driver.Open()) {
    state.SkipWithError("SQLDriverConnect");
    return;
  }
  SQLHSTMT stmt = driver.stmt;
  constexpr SQLULEN kBlock = 512;
  std::vector<int64_t> ids(kBlock), qtys(kBlock);
  std::vector<char> names(kBlock * 61), prices(kBlock * 20);
  std::vector<SQL_TIMESTAMP_STRUCT> stamps(kBlock);
  std::vector<SQLLEN> lengths(kBlock * 5);
  SQLULEN fetched = 0;
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_BIND_BY_COLUMN)), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlock), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  SQLBindCol(stmt, 1, SQL_C_SBIGINT, ids.data(), sizeof(int64_t), &lengths[0]);
  SQLBindCol(stmt, 2, SQL_C_CHAR, names.data(), 61, &lengths[kBlock]);
  SQLBindCol(stmt, 3, SQL_C_CHAR, prices.data(), 20, &lengths[2 * kBlock]);
  SQLBindCol(stmt, 4, SQL_C_TYPE_TIMESTAMP, stamps.data(), sizeof(SQL_TIMESTAMP_STRUCT), &lengths[3 * kBlock]);
  SQLBindCol(stmt, 5, SQL_C_SBIGINT, qtys.data(), sizeof(int64_t), &lengths[4 * kBlock]);
  std::string all = kAll;
  for (auto _ : state) {
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(all.data()), SQL_NTS))) {
      state.SkipWithError("SQLExecDirect");
      break;
    }
    int64_t rows = 0, sum = 0;
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
      for (SQLULEN r = 0; r < fetched; ++r)
        sum += ids[r] + names[r * 61] + prices[r * 20] + stamps[r].minute + qtys[r];
      rows += static_cast<int64_t>(fetched);
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    benchmark::DoNotOptimize(sum);
    if (rows != kRows) state.SkipWithError("row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Fetch100k_Qel(benchmark::State& state) {
  ComPtr<IqelConnection> conn = OpenOdbc();
  conn->StartTransaction();
  for (auto _ : state) {
    ComPtr<IqelQuery> q;
    conn->PrepareQuery(kAll, q.Receive());
    q->Open();
    ComPtr<IqelFields> fields;
    q->GetFields(fields.Receive());
    const int32_t count = fields->GetCount();
    int64_t rows = 0, sum = 0;
    char buffer[128];
    while (!q->Eof()) {
      for (int32_t k = 0; k < count; ++k) {
        fields->GetData(k, buffer, sizeof buffer);
        sum += buffer[0];
      }
      ++rows;
      q->MoveBy(1);
    }
    benchmark::DoNotOptimize(sum);
    if (rows != kRows) state.SkipWithError("row count");
  }
  conn->Rollback();
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_SelectByKey_Direct)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SelectByKey_Driver)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SelectByKey_Qel)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Fetch100k_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fetch100k_Driver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fetch100k_Qel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's items per second to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
      if (run.iterations > 0)
        cpu_[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  void PrintRatios() const {
    std::printf("\nRatios (libpq directly / this layer, time per item; aim in brackets):\n");
    auto ratio = [&](const std::string& mine, const std::string& base, double aim) {
      auto a = rates_.find(mine), b = rates_.find(base);
      if (a == rates_.end() || b == rates_.end() || a->second == 0) return;
      std::printf("  %-56s %.2fx  (aim <= %.1fx)\n", mine.c_str(), b->second / a->second, aim);
    };
    ratio("BM_SelectByKey_Qel/min_time:2.000/real_time/threads:1",
          "BM_SelectByKey_Direct/min_time:2.000/real_time/threads:1", 1.3);
    ratio("BM_SelectByKey_Qel/min_time:2.000/real_time/threads:8",
          "BM_SelectByKey_Direct/min_time:2.000/real_time/threads:8", 1.3);
    ratio("BM_Fetch100k_Qel/real_time", "BM_Fetch100k_Direct/real_time", 1.3);
    // The driver used straight: what no layer over it goes below, beside libpq, and this
    // layer's fetch beside it.
    auto plain = [&](const std::string& label, const std::string& mine, const std::string& base) {
      auto a = rates_.find(mine), b = rates_.find(base);
      if (a == rates_.end() || b == rates_.end() || a->second == 0) return;
      std::printf("  %-56s %.2fx\n", label.c_str(), b->second / a->second);
    };
    plain("BM_SelectByKey_Qel threads:1 (this layer / driver straight)",
          "BM_SelectByKey_Qel/min_time:2.000/real_time/threads:1",
          "BM_SelectByKey_Driver/min_time:2.000/real_time/threads:1");
    plain("BM_SelectByKey_Qel threads:8 (this layer / driver straight)",
          "BM_SelectByKey_Qel/min_time:2.000/real_time/threads:8",
          "BM_SelectByKey_Driver/min_time:2.000/real_time/threads:8");
    plain("BM_Fetch100k_Driver/real_time (driver straight / libpq)", "BM_Fetch100k_Driver/real_time",
          "BM_Fetch100k_Direct/real_time");
    plain("BM_Fetch100k_Qel/real_time (this layer / driver straight)", "BM_Fetch100k_Qel/real_time",
          "BM_Fetch100k_Driver/real_time");
    // This process's CPU per item, which a busy machine disturbs far less than the time
    // (the server's work is in neither side); the runs of one thread only.
    std::printf("CPU per item (this process, 1 thread):\n");
    auto cpu = [&](const std::string& label, const std::string& mine, const std::string& base) {
      auto a = cpu_.find(mine), b = cpu_.find(base);
      if (a == cpu_.end() || b == cpu_.end() || b->second == 0) return;
      std::printf("  %-56s %.2fx\n", label.c_str(), a->second / b->second);
    };
    cpu("BM_SelectByKey_Qel / libpq", "BM_SelectByKey_Qel/min_time:2.000/real_time/threads:1",
        "BM_SelectByKey_Direct/min_time:2.000/real_time/threads:1");
    cpu("BM_SelectByKey_Qel / driver straight", "BM_SelectByKey_Qel/min_time:2.000/real_time/threads:1",
        "BM_SelectByKey_Driver/min_time:2.000/real_time/threads:1");
    cpu("BM_Fetch100k_Qel / libpq", "BM_Fetch100k_Qel/real_time", "BM_Fetch100k_Direct/real_time");
    cpu("BM_Fetch100k_Qel / driver straight", "BM_Fetch100k_Qel/real_time", "BM_Fetch100k_Driver/real_time");
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> cpu_;  // seconds per iteration
};

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  if (!qel::PgServer::Start()) {
    std::fprintf(stderr, "PostgreSQL server not started: %s\n", qel::PgServer::Error().c_str());
    return 1;
  }
  qel::MakeTable();
  benchmark::Initialize(&argc, argv);
  qel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  qel::PgServer::Stop();
  return 0;
}
