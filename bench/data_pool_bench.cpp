// The data pool's two hot paths, each beside its floor measured in the same run:
// - connection hand-out: acquire/release pairs per second from 64 threads over 8 pooled
//   connections (most lends wait for a return), and over 64 (as many as threads, as on a
//   server with MaxDB above its clients: no lend waits), beside a plain mutex and
//   condition variable handing out as many tokens. The connections are in-memory ones
//   that answer at once, so the figure is the pool's own cost (its bookkeeping, checks
//   and transaction calls), not a database's.
// - change log: records per second logged and committed (durable pending file, then the
//   day file), beside writing the same bytes with plain buffered writes (no flush to disk).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/db/memory_connection.h"
#include "db/change_log_files.h"
#include "db/change_logger.h"
#include "db/factory_pool.h"
#include "db/params.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 64;
constexpr int kPairsPerThread = 2000;

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelbench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern + "/";
  }
  ~BenchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The floor: 8 tokens behind one mutex, waiters on one condition variable.
class TokenPool {
 public:
  int Take() {
    std::unique_lock lock(lock_);
    free_.wait(lock, [this] { return !tokens_.empty(); });
    const int token = tokens_.back();
    tokens_.pop_back();
    return token;
  }
  void Give(int token) {
    {
      std::lock_guard guard(lock_);
      tokens_.push_back(token);
    }
    free_.notify_one();
  }
  explicit TokenPool(int count) {
    for (int i = 0; i < count; ++i) tokens_.push_back(i);
  }

 private:
  std::mutex lock_;
  std::condition_variable free_;
  std::vector<int> tokens_;
};

template <typename Work>
double PairsPerSecond(Work work) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return kThreads * double{kPairsPerThread} / seconds;
}

void BM_PoolHandOut(benchmark::State& state) {
  qel::testing::RegisterMemoryConnections();
  qel::SetDataSourceReader([](std::string_view, qel::TDataSourceInfo& info) { info.DbType = "MEMORY"; });
  const int connections = static_cast<int>(state.range(0));
  qel::SetDataPoolMaxDB(connections);
  static int round = 0;
  double pool_rate = 0, floor_rate = 0;
  for (auto _ : state) {
    const std::string alias = "BENCH" + std::to_string(++round);
    std::vector<int> owners(kThreads);
    TokenPool tokens(connections);
    floor_rate = PairsPerSecond([&](int) {
      for (int i = 0; i < kPairsPerThread; ++i) tokens.Give(tokens.Take());
    });
    const auto start = Clock::now();
    pool_rate = PairsPerSecond([&](int t) {
      qel::TqelFactoryPool& pool = qel::TqelFactoryPool::Instance();
      for (int i = 0; i < kPairsPerThread; ++i) {
        qel::TqelConnectionItem* item = nullptr;
        pool.Acquire(&owners[t], alias, item, 0);
        item->Connection->Commit();  // what the request did with its transaction
        pool.Release(item);
      }
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    qel::TqelFactoryPool::Instance().Find(alias)->CloseAll();
  }
  state.counters["pool_pairs_per_s"] = pool_rate;
  state.counters["floor_pairs_per_s"] = floor_rate;
  state.counters["pool_vs_floor"] = pool_rate / floor_rate;
  qel::SetDataSourceReader(nullptr);
  qel::SetDataPoolMaxDB(0);
}
BENCHMARK(BM_PoolHandOut)->Arg(8)->Arg(kThreads)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ChangeLogRecords(benchmark::State& state) {
  const int per_commit = static_cast<int>(state.range(0));
  constexpr int kRecords = 4000;
  BenchFolder folder;
  qel::SetChangeLogFolder(folder.Path() + "logs/");
  qel::OpenChangeLogFiles();
  qel::testing::TMemoryDatabase::Instance().unique_indexes["ORDERS"] = {{"ID"}};
  qel::ComPtr<qel::IqelConnection> connection(new qel::testing::TMemoryConnection("SALES", 0));
  qel::TChangeLogger logger;
  logger.SetConnection(connection.Get());
  qel::ComPtr<qel::TqelParams> params = qel::TqelParams::Create(std::make_unique<qel::TParams>());
  qel::TParam& id = params->Params().Add("ID", qel::TFieldType::kInteger);

  double log_rate = 0, floor_rate = 0;
  std::string bytes;  // what the log wrote, for the floor to write again
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kRecords; i += per_commit) {
      logger.StartTransaction();
      for (int r = 0; r < per_commit; ++r) {
        id.value = qel::Variant(int32_t{i + r});
        logger.LogStatement(7, 1, 0, params.Get(), "delete from ORDERS where ID = :ID", "SALES", 0, 2);
      }
      logger.Commit();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    log_rate = kRecords / seconds;

    std::string day_file;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.Path() + "logs/"))
      if (entry.is_regular_file() && entry.path().extension() == ".log") day_file = entry.path();
    if (std::FILE* in = std::fopen(day_file.c_str(), "rb")) {
      bytes.resize(std::filesystem::file_size(day_file));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
      std::fclose(in);
    }
    const std::size_t line = bytes.find('\n') + 1;
    const std::string floor_file = folder.Path() + "floor.log";
    const auto floor_start = Clock::now();
    std::FILE* out = std::fopen(floor_file.c_str(), "ab");
    for (int i = 0; i < kRecords; i += per_commit) {
      for (int r = 0; r < per_commit; ++r) std::fwrite(bytes.data() + (i + r) % (bytes.size() / line) * line, 1, line, out);
      std::fflush(out);
    }
    std::fclose(out);
    floor_rate = kRecords / std::chrono::duration<double>(Clock::now() - floor_start).count();
    qel::FlushChangeLogs();
  }
  state.counters["log_records_per_s"] = log_rate;
  state.counters["floor_records_per_s"] = floor_rate;
  state.counters["log_vs_floor"] = log_rate / floor_rate;
  qel::CloseChangeLogFiles();
  qel::SetChangeLogFolder("");
}
BENCHMARK(BM_ChangeLogRecords)->Arg(10)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
