// The change log's memory over a long run: calls that each change one row of an embedded
// Firebird database through the change logger and commit (the pending file, the marker
// statements, the day file), on a few threads with a connection each, as the broker's
// data pool runs them. The same calls run without the change logger ("off") and with it
// ("on"), each in a process of its own; the driver prints both resident sizes every tenth
// of the run with their ratio, and how much each grew after the first tenth: with buffers
// and prepared statements reused, the change log's size stays flat beside the other.
//
// change_log_memory_driver [calls (1000000)] [threads (4)] [on|off|both (both)]
//
// The database and the log files go to TMPDIR: on a disk each commit waits for its
// flush (tens of calls a second on a busy machine); TMPDIR=/dev/shm measures memory alone.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/change_log_files.h"
#include "db/change_logger.h"
#include "db/firebird/ib_connection.h"
#include "embedded_database.h"

namespace qel {
namespace {

constexpr int kRows = 1000;

double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::string MakeDatabase(const std::string& folder) {
  const std::string path = folder + "/changes.fdb";
  bench::CreateEmbeddedDatabase(
      path, {"create table ORDERS (ID integer not null primary key, QTY integer)",
             "execute block as declare i integer = 0; begin while (i < " + std::to_string(kRows) +
                 ") do begin insert into ORDERS values (:i, 0); i = i + 1; end end"});
  return path;
}

TDataSourceInfo Info(const std::string& path) {
  TDataSourceInfo info;
  info.Database = path;
  info.User = "SYSDBA";
  info.Password = "masterkey";
  info.CodePage = "NONE";
  info.DbType = "FIREBIRD";
  return info;
}

// One thread's calls: each an update of one row of the thread's own (threads never wait
// for each other's rows), logged by its key, then a commit.
void RunCalls(const std::string& path, int thread, int threads, int64_t calls, bool logged,
              std::atomic<int64_t>& done) {
  const int own_rows = kRows / threads;
  const auto connection = TqelIBConnection::Open("CHANGES", Info(path));
  TChangeLogger logger;
  if (logged) logger.SetConnection(connection.Get());
  for (int64_t call = 0; call < calls; ++call) {
    if (logged)
      logger.StartTransaction();
    else
      connection->StartTransaction();
    // The key as a literal, as many scripts write it; the statement is not kept.
    const std::string sql = "update ORDERS set QTY = QTY + 1 where ID = " +
                            std::to_string(thread * own_rows + call % own_rows);
    ComPtr<IqelQuery> query;
    connection->PrepareQuery(sql.c_str(), query.Receive());
    query->SetCacheable(false);
    if (logged) logger.LogStatement(connection->GetTransactionId(), 0, 0, nullptr, sql, "CHANGES", 0, 0);
    query->ExecSQL();
    query.Reset();
    if (logged)
      logger.Commit();
    else
      connection->Commit();
    ++done;
  }
}

// One run in this process: the figures every tenth, then the last against the first.
int RunMode(int64_t calls, int threads, bool logged) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qelchangemem.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::string folder = pattern;
  const std::string path = MakeDatabase(folder);
  SetChangeLogFolder(folder + "/logs/");
  OpenChangeLogFiles();

  std::atomic<int64_t> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const int64_t share = calls / threads + (t < calls % threads ? 1 : 0);
    workers.emplace_back([&, t, share] {
      try {
        RunCalls(path, t, threads, share, logged, done);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "thread %d: %s\n", t, error.what());
        std::_Exit(1);
      }
    });
  }
  double after_first_tenth = 0, last = 0;
  for (int tenth = 1; tenth <= 10; ++tenth) {
    const int64_t mark = calls * tenth / 10;
    while (done.load() < mark) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = ResidentMb();
    if (tenth == 1) after_first_tenth = last;
    std::printf("%lld %.1f\n", static_cast<long long>(done.load()), last);
    std::fflush(stdout);
    // The day files are taken away now and then, as the replication agent does.
    FlushChangeLogs();
  }
  for (std::thread& worker : workers) worker.join();
  std::printf("rss_last_vs_first_tenth %.3f\n", last / after_first_tenth);
  CloseChangeLogFiles();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

// The figures of a run in a process of its own (so that one run's memory is not the
// other's), each tenth's resident megabytes.
std::vector<double> RunApart(int64_t calls, int threads, const char* mode) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string line =
      "'" + self + "' " + std::to_string(calls) + " " + std::to_string(threads) + " " + mode;
  std::vector<double> figures;
  FILE* run = ::popen(line.c_str(), "r");
  if (run == nullptr) return figures;
  long long done = 0;
  double mb = 0;
  char text[256];
  while (std::fgets(text, sizeof text, run) != nullptr)
    if (std::sscanf(text, "%lld %lf", &done, &mb) == 2) figures.push_back(mb);
  if (::pclose(run) != 0) figures.clear();
  return figures;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const int64_t calls = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string mode = argc > 3 ? argv[3] : "both";
  if (calls < 10 || threads < 1 || threads > 100 || (mode != "on" && mode != "off" && mode != "both")) {
    std::fprintf(stderr, "usage: %s [calls >= 10] [threads 1..100] [on|off|both]\n", argv[0]);
    return 2;
  }
  if (mode != "both") return RunMode(calls, threads, mode == "on");
  const std::vector<double> off = RunApart(calls, threads, "off");
  const std::vector<double> on = RunApart(calls, threads, "on");
  if (off.size() != 10 || on.size() != 10) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("%12s %10s %10s %8s\n", "calls", "off_mb", "on_mb", "on/off");
  for (int tenth = 0; tenth < 10; ++tenth)
    std::printf("%12lld %10.1f %10.1f %8.3f\n", static_cast<long long>(calls * (tenth + 1) / 10), off[tenth],
                on[tenth], on[tenth] / off[tenth]);
  std::printf("growth_after_first_tenth off %.3f on %.3f\n", off[9] / off[0], on[9] / on[0]);
  return 0;
}
