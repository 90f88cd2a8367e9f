// Speed of the OData writers: a 20,000-row result of mixed fields written as the JSON
// light document (plain and deflated), the XML document and the Atom feed. Each figure is
// printed beside its floor measured in the same run: a memory copy of the document's own
// bytes ("x_copy" is how many copies of the document one write costs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "http/odata_writer.h"
#include "recordset/date_time.h"
#include "recordset/recordset.h"

namespace qel {
namespace {

constexpr int kRows = 20000;

std::unique_ptr<TqelRecordset> MixedResult() {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName("bench");
  defs->SetFullName("bench.rows.mixed");
  struct Field {
    const char* name;
    char letter;
    uint16_t size;
    uint8_t decimals;
  };
  for (const Field& f : {Field{"ID", '+', 4, 0}, Field{"PRICE", 'N', 15, 2}, Field{"NAME", 'A', 30, 0},
                         Field{"BORN", 'D', 10, 0}, Field{"ACTIVE", 'B', 0, 0},
                         Field{"STAMP", 'H', 10, 0}, Field{"TOTAL", 'M', 15, 2}}) {
    TQELSymbolDef& def = defs->AddSymbol(f.name);
    def.SetFormat(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->SetFieldDefs(std::move(defs));
  recordset->SetName("bench.rows.mixed");
  const TDateTime base = EncodeDate(2024, 1, 1);
  for (int i = 0; i < kRows; ++i) {
    recordset->AppendValues({Variant(i), Variant(i * 0.25), Variant("Cliente n\xBA " + std::to_string(i)),
                             Variant::Date(base + i % 366), Variant(i % 2 == 0),
                             Variant::Date(base + i * 0.01), Variant::Currency(i * 1.5)});
  }
  return recordset;
}

// Seconds one memory copy of `size` bytes takes (the best of a few).
double CopySeconds(size_t size) {
  std::vector<char> from(size, 'x'), to(size);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

template <class Write>
void RunWriter(benchmark::State& state, Write write) {
  auto recordset = MixedResult();
  TODataParams params;
  params.BaseUrl = "http://localhost:6017/api";
  params.Deflate = static_cast<uint8_t>(state.range(0));
  int64_t size = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    recordset->First();
    std::unique_ptr<TStream> document = write(*recordset, params);
    size = document->Size();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(document);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["x_copy"] = seconds / static_cast<double>(state.iterations()) /
                             CopySeconds(static_cast<size_t>(size));
}

void BM_ODataJSON(benchmark::State& state) {
  RunWriter(state, [](TqelRecordset& r, const TODataParams& p) {
    return WriteJSONResult(r, p, nullptr, true);
  });
}
void BM_ODataXML(benchmark::State& state) {
  RunWriter(state, [](TqelRecordset& r, const TODataParams& p) { return WriteXMLResult(r, p); });
}
void BM_ODataAtom(benchmark::State& state) {
  RunWriter(state, [](TqelRecordset& r, const TODataParams& p) { return WriteAtomFeed(r, p); });
}

BENCHMARK(BM_ODataJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ODataXML)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ODataAtom)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel
