// How many trace lines per second callers can hand to the log writer thread, alone and
// from several threads at once, and how many a caller writes per second without it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/log_files.h"

namespace {

// A log folder of the benchmark's own, removed at the end.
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

BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

const std::string kText = "REQUEST_END COMMAND:qelsystem.tasks.list TIME:12 ROWS:40";

void BM_WriteLogQueued(benchmark::State& state) {
  if (state.thread_index() == 0) {
    qel::SetLogFolder(Folder().Path());
    qel::StartAsyncLogWriter();
  }
  for (auto _ : state) qel::WriteLog(0, kText, "BENCH");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    qel::FlushAsyncLogWriter(60000);
    qel::StopAsyncLogWriter();
  }
}
BENCHMARK(BM_WriteLogQueued)->Threads(1)->Threads(4)->UseRealTime();

void BM_WriteLogDirect(benchmark::State& state) {
  qel::SetLogFolder(Folder().Path());
  qel::StopAsyncLogWriter();
  for (auto _ : state) qel::WriteLog(0, kText, "BENCHDIRECT");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogDirect);

void BM_SkippedLevel(benchmark::State& state) {
  for (auto _ : state) qel::WriteLog(5, kText, "BENCH");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SkippedLevel);

}  // namespace
