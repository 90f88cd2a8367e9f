// The Firebird back end beside the client library used directly, on one embedded database
// of 100,000 rows: a one-row select by key from 1 and 8 threads (each thread with its own
// connection), fetching every row, and the dataset indexer copying them. After the runs
// each figure is printed as a ratio to its direct counterpart, both measured in this run
// one right after the other (so in the same machine state).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "db/dataset_indexer.h"
#include "embedded_database.h"
#include <ibase.h>

#include "db/firebird/fb_client.h"
#include "db/firebird/ib_connection.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

// Times the same queries twice, once on the raw Firebird interfaces in Direct and once through a
// TqelIBConnection. Both sides reach the single database that Db() builds, and both draw the same
// key sequence per thread, so their rates can be compared. RatioReporter collects the rate of each
// finished run under its full benchmark name, and main prints the ratios from that map once every
// run is over.
constexpr int kRows = 100000;

struct BenchDatabase {
  std::string folder;
  std::string path;
  BenchDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelfbbench.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be writable and is
    // copied into folder only afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    path = folder + "/bench.fdb";
    // One block inserts the rows inside the engine, with ids 0 to kRows - 1, exactly the range the
    // key benchmarks draw from. Row 4, for example, gets price 5.00 and qty 4000.
    bench::CreateEmbeddedDatabase(
        path, {"create table items(id integer not null primary key, name varchar(40),"
               " price numeric(9,2), changed timestamp, qty bigint)",
               "execute block as declare i integer = 0; begin while (i < " + std::to_string(kRows) +
                   ") do begin insert into items values(:i, 'item number ' || :i, :i * 1.25,"
                   " current_timestamp, :i * 1000); i = i + 1; end end"});
  }
  ~BenchDatabase() {
    // With an error code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

// Built on the first call and destroyed at program exit, when its folder goes too.
BenchDatabase& Db() {
  static BenchDatabase db;
  return db;
}

TDataSourceInfo Info() {
  TDataSourceInfo info;
  info.Database = Db().path;
  info.User = "SYSDBA";
  info.Password = "masterkey";
  info.CodePage = "NONE";
  info.DbType = "FIREBIRD";
  return info;
}

// ---- the client library used directly ----

struct Direct {
  FbStatus status;
  Firebird::IAttachment* att = nullptr;
  Firebird::ITransaction* tra = nullptr;
  Firebird::IStatement* stmt = nullptr;
  // Stays null for a statement without a key; Run tests it to decide whether to bind one.
  Firebird::IMessageMetadata* in = nullptr;
  Firebird::IMessageMetadata* out = nullptr;
  std::vector<unsigned char> in_buf, out_buf;

  // Attaches, starts the transaction and prepares once, so that a timed Run costs only opening,
  // fetching and closing a cursor. The message buffers take their sizes from the statement's own
  // metadata.
  explicit Direct(const char* sql, bool with_key) {
    auto* dpb = FbUtil()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
    dpb->insertString(&status, isc_dpb_password, "masterkey");
    att = FbProvider()->attachDatabase(&status, Db().path.c_str(), dpb->getBufferLength(&status),
                                       dpb->getBuffer(&status));
    dpb->dispose();
    status.Check();
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                                 isc_tpb_wait};
    tra = att->startTransaction(&status, sizeof tpb, tpb);
    // Length 0 means the SQL text ends at its null character, and 3 is the SQL dialect.
    stmt = att->prepare(&status, tra, 0, sql, 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    status.Check();
    out = stmt->getOutputMetadata(&status);
    out_buf.resize(out->getMessageLength(&status));
    if (with_key) {
      in = stmt->getInputMetadata(&status);
      in_buf.resize(in->getMessageLength(&status));
    }
    status.Check();
  }
  ~Direct() {
    // Goes in reverse of the constructor: metadata, statement, transaction, and the attachment
    // they all depend on last.
    if (in) in->release();
    out->release();
    stmt->free(&status);
    tra->commit(&status);
    att->detach(&status);
  }
  // Runs and reads every column of every row; answers the rows read.
  int64_t Run(int32_t key) {
    if (in) {
      // Value and null indicator go where the metadata places them in the message; the indicator
      // is a two-byte integer, and 0 marks the value as not null.
      std::memcpy(in_buf.data() + in->getOffset(&status, 0), &key, 4);
      std::memset(in_buf.data() + in->getNullOffset(&status, 0), 0, 2);
    }
    auto* rs = stmt->openCursor(&status, tra, in, in ? in_buf.data() : nullptr, out, 0);
    int64_t rows = 0, sum = 0;
    const unsigned count = out->getCount(&status);
    while (rs->fetchNext(&status, out_buf.data()) == Firebird::IStatus::RESULT_OK) {
      // Takes one byte of each column, so that every column is touched without adding conversion
      // work.
      for (unsigned k = 0; k < count; ++k) sum += out_buf[out->getOffset(&status, k)];
      ++rows;
    }
    // The statement is run again in the next iteration, which needs its previous cursor closed.
    rs->close(&status);
    status.Check();
    benchmark::DoNotOptimize(sum);
    return rows;
  }
};

const char* kByKey = "select id, name, price, changed, qty from items where id = ?";
// Same columns and condition as kByKey, with the named parameter this layer is given in place of
// the positional one.
const char* kByKeyNamed = "select id, name, price, changed, qty from items where id = :id";
const char* kAll = "select id, name, price, changed, qty from items";

void BM_SelectByKey_Direct(benchmark::State& state) {
  // The library calls this function once per thread, so each thread gets an attachment of its own,
  // opened before timing starts.
  Direct direct(kByKey, true);
  // The seed depends only on the thread's index, so the counterpart benchmark asks for the same
  // keys in the same order.
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
  for (auto _ : state) direct.Run(static_cast<int32_t>(random() % kRows));
  state.SetItemsProcessed(state.iterations());
}

// Unlike the direct side, which prepares once before the loop, each iteration here also pays for
// preparing the query, setting the parameter and obtaining the fields.
void BM_SelectByKey_Qel(benchmark::State& state) {
  auto conn = TqelIBConnection::Open("BENCH", Info());
  conn->StartTransaction();
  std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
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
    char buffer[64];
    for (int32_t k = 0; k < fields->GetCount(); ++k) {
      fields->GetData(k, buffer, sizeof buffer);
      sum += buffer[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  conn->Rollback();
  state.SetItemsProcessed(state.iterations());
}

void BM_Fetch100k_Direct(benchmark::State& state) {
  Direct direct(kAll, false);
  for (auto _ : state) {
    // The key is ignored, as kAll has no parameter. The count check keeps an incomplete fetch from
    // passing as a fast one.
    if (direct.Run(0) != kRows) state.SkipWithError("row count");
  }
  // Counts rows, not queries: 10 iterations make 1,000,000 items.
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Fetch100k_Qel(benchmark::State& state) {
  auto conn = TqelIBConnection::Open("BENCH", Info());
  conn->StartTransaction();
  for (auto _ : state) {
    ComPtr<IqelQuery> q;
    conn->PrepareQuery(kAll, q.Receive());
    q->Open();
    ComPtr<IqelFields> fields;
    q->GetFields(fields.Receive());
    const int32_t count = fields->GetCount();
    int64_t rows = 0, sum = 0;
    char buffer[64];
    // Open leaves the first row current, so a row is read before each move.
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

void BM_IndexerCopy100k(benchmark::State& state) {
  auto conn = TqelIBConnection::Open("BENCH", Info());
  conn->StartTransaction();
  for (auto _ : state) {
    ComPtr<IqelQuery> q;
    conn->PrepareQuery(kAll, q.Receive());
    q->Open();
    ComPtr<IqelData> data;
    q->Materialize(data.Receive());
    // The cast is unchecked: it relies on Materialize handing out a TDataSetIndexer.
    if (static_cast<TDataSetIndexer*>(data.Get())->RowCount() != kRows)
      state.SkipWithError("row count");
  }
  conn->Rollback();
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Thread count, minimum time and real time all become part of the run's name. PrintRatios looks
// names up literally, so a change here must be repeated there, or the ratio silently disappears.
BENCHMARK(BM_SelectByKey_Direct)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SelectByKey_Qel)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Fetch100k_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fetch100k_Qel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexerCopy100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's items per second to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      // Runs without a rate are left out; a second run of the same name replaces the first.
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios() const {
    std::printf("\nRatios (client library directly / this layer, time per item; aim in brackets):\n");
    // The rates are items per second, so base over mine gives the ratio of times per item: 500,000
    // direct against 400,000 here prints 1.25x. Pairs with a missing run, such as one filtered out
    // on the command line, print nothing.
    auto ratio = [&](const std::string& mine, const std::string& base, double aim) {
      auto a = rates_.find(mine), b = rates_.find(base);
      if (a == rates_.end() || b == rates_.end() || a->second == 0) return;
      if (aim > 0)
        std::printf("  %-56s %.2fx  (aim <= %.1fx)\n", mine.c_str(), b->second / a->second, aim);
      else
        std::printf("  %-56s %.2fx  (of fetching the rows directly)\n", mine.c_str(),
                    b->second / a->second);
    };
    ratio("BM_SelectByKey_Qel/min_time:2.000/real_time/threads:1",
          "BM_SelectByKey_Direct/min_time:2.000/real_time/threads:1", 1.2);
    ratio("BM_SelectByKey_Qel/min_time:2.000/real_time/threads:8",
          "BM_SelectByKey_Direct/min_time:2.000/real_time/threads:8", 1.2);
    ratio("BM_Fetch100k_Qel/real_time", "BM_Fetch100k_Direct/real_time", 1.3);
    // An aim of 0 selects the wording without a target.
    ratio("BM_IndexerCopy100k/real_time", "BM_Fetch100k_Direct/real_time", 0);
    // Compares total throughput: 100,000 per second on one thread and 600,000 on eight would print
    // 6.00x.
    auto one = rates_.find("BM_SelectByKey_Direct/min_time:2.000/real_time/threads:1");
    auto eight = rates_.find("BM_SelectByKey_Direct/min_time:2.000/real_time/threads:8");
    auto q1 = rates_.find("BM_SelectByKey_Qel/min_time:2.000/real_time/threads:1");
    auto q8 = rates_.find("BM_SelectByKey_Qel/min_time:2.000/real_time/threads:8");
    if (one != rates_.end() && eight != rates_.end() && q1 != rates_.end() && q8 != rates_.end())
      std::printf("  8 threads over 1 thread: direct %.2fx, this layer %.2fx\n",
                  eight->second / one->second, q8->second / q1->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  qel::PrepareEngineRoot();
  // Creates the database now, so that no benchmark's setup has to.
  qel::Db();
  benchmark::Initialize(&argc, argv);
  qel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
