// Throughput of the typed stream and the buffered temporary stream: the paths every
// recordset row and every package goes through.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace qel
