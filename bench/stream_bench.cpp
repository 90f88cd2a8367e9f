// Throughput of the typed stream and the buffered temporary stream: the paths every
// recordset row and every package goes through.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "stream/buffer_manager.h"
#include "stream/buffered_temp_stream.h"
#include "stream/qel_stream.h"
#include "stream/stream_functions.h"

namespace qel {
namespace {

void BM_TypedIntegersAndStrings(benchmark::State& state) {
  const std::string text(32, 'x');
  for (auto _ : state) {
    TqelStream stream;
    for (int i = 0; i < 1000; ++i) {
      stream.WriteInteger(i);
      stream.WriteString(text);
    }
    stream.SetPosition(0);
    int64_t sum = 0;
    for (int i = 0; i < 1000; ++i) {
      sum += stream.ReadInteger();
      sum += static_cast<int64_t>(stream.ReadString().size());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TypedIntegersAndStrings);

// Rows of 100 bytes written and read back; the argument is the total size, so small
// recordsets stay in the buffer and large ones spill to a file.
void BM_BufferedTempStreamRows(benchmark::State& state) {
  const std::string row(100, 'r');
  const int rows = static_cast<int>(state.range(0) / 100);
  std::string back(100, '\0');
  for (auto _ : state) {
    TqelBufferedTempStream stream(8192);
    for (int i = 0; i < rows; ++i) stream.WriteBuffer(row.data(), 100);
    stream.SetPosition(0);
    for (int i = 0; i < rows; ++i) stream.ReadBuffer(back.data(), 100);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(state.iterations() * rows * 200);
}
BENCHMARK(BM_BufferedTempStreamRows)->Arg(8000)->Arg(1 << 20);

// Many small copies, with and without the buffer pool.
void BM_SmallCopies(benchmark::State& state) {
  SetUseBufferManager(state.range(0) != 0);
  TMemoryStream source;
  source.WriteBuffer(std::string(200, 's').data(), 200);
  TMemoryStream destination;
  for (auto _ : state) {
    destination.SetPosition(0);
    CopyStreams(source, destination, 0);
  }
  SetUseBufferManager(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallCopies)->Arg(0)->Arg(1);

double ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Two pool blocks borrowed and returned, on 1 and on 8 threads at once, beside a malloc and
// free of two blocks of the same size (what a stream would do without the pool).
void BM_PoolBlocksBorrowedAndReturned(benchmark::State& state) {
  TBufferManager* manager = ProcessBufferManager();
  const auto size = static_cast<std::size_t>(manager->BufferSize());
  constexpr int kMallocs = 200000;
  const double malloc_start = ThreadCpuNs();
  for (int i = 0; i < kMallocs; ++i) {
    void* a = std::malloc(size);
    void* b = std::malloc(size);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    std::free(b);
    std::free(a);
  }
  const double malloc_ns = (ThreadCpuNs() - malloc_start) / kMallocs;
  int64_t pairs = 0;
  const double start = ThreadCpuNs();
  for (auto _ : state) {
    TBufferBlock a = manager->AcquireBuffer();
    TBufferBlock b = manager->AcquireBuffer();
    benchmark::DoNotOptimize(a.Memory());
    benchmark::DoNotOptimize(b.Memory());
    ++pairs;
  }
  const double pool_ns = (ThreadCpuNs() - start) / static_cast<double>(std::max<int64_t>(pairs, 1));
  state.counters["cpu_ns"] = benchmark::Counter(pool_ns, benchmark::Counter::kAvgThreads);
  state.counters["malloc_cpu_ns"] = benchmark::Counter(malloc_ns, benchmark::Counter::kAvgThreads);
  state.counters["x_malloc"] =
      benchmark::Counter(pool_ns / malloc_ns, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PoolBlocksBorrowedAndReturned)->Threads(1)->Threads(8);

}  // namespace
}  // namespace qel
