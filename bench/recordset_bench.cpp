// Speed of the recordset: writing and reading the stream form of a 1,000,000-row result
// of mixed fields, beside a plain memory copy of the same bytes (the physical limit), and
// rows appended and read through the cursor per second. Rows written by a method through
// its output object are measured in nanoseconds and allocations per row, beside a memory
// copy of the bytes those rows make.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/byte_stream.h"
#include "recordset/recordset.h"
#include "recordset/var_data.h"
#include "server/pipeline/output.h"

// Every allocation of the program is counted, so that a benchmark can tell how many its
// loop made.
namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  return operator new(size);
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace qel {
namespace {

constexpr int kRows = 1000000;

struct Field {
  const char* name;
  char letter;
  uint16_t size;
  uint8_t decimals;
};

std::unique_ptr<TQELSymbolDefs> MakeDefs(const char* full_name,
                                         std::initializer_list<Field> fields) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName("bench");
  defs->SetFullName(full_name);
  for (const Field& f : fields) {
    TQELSymbolDef& def = defs->AddSymbol(f.name);
    def.SetFormat(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  return defs;
}

std::unique_ptr<TQELSymbolDefs> MixedDefs() {
  return MakeDefs("bench.rows.mixed",
                  {{"ID", 'N', 8, 0}, {"PRICE", 'N', 15, 2}, {"NAME", 'A', 30, 0},
                   {"BORN", 'D', 10, 0}, {"ACTIVE", 'B', 0, 0}, {"STAMP", 'H', 10, 0},
                   {"TOTAL", 'M', 15, 2}});
}

std::vector<Variant> RowValues(int i) {
  return {Variant(i),
          Variant(i * 0.25),
          Variant("customer " + std::to_string(i % 1000)),
          Variant::Date(36526 + i % 3650),
          Variant(i % 2 == 0),
          Variant::Date(36526.5 + i % 1000),
          Variant(i * 1.5)};
}

// The 1,000,000 rows, built once.
TqelRecordset& Million() {
  static TqelRecordset* recordset = [] {
    auto* made = new TqelRecordset();
    made->SetFieldDefs(MixedDefs());
    for (int i = 0; i < kRows; ++i) made->AppendValues(RowValues(i));
    made->Refresh();
    return made;
  }();
  return *recordset;
}

// The stream form of the million rows.
const std::string& MillionForm() {
  static const std::string form = [] {
    TMemoryStream stream;
    Million().SaveToStream(stream, 1);
    return stream.ToString();
  }();
  return form;
}

void BM_MemoryCopyOfTheForm(benchmark::State& state) {
  const std::string& form = MillionForm();
  std::vector<char> target(form.size());
  for (auto _ : state) {
    std::memcpy(target.data(), form.data(), form.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(form.size()));
}
BENCHMARK(BM_MemoryCopyOfTheForm)->Unit(benchmark::kMillisecond);

void BM_SaveToStream(benchmark::State& state) {
  TqelRecordset& recordset = Million();
  const auto size = static_cast<int64_t>(MillionForm().size());
  TMemoryStream target;
  target.SetSize(size);
  for (auto _ : state) {
    target.SetPosition(0);
    recordset.SaveToStream(target, 1);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SaveToStream)->Unit(benchmark::kMillisecond);

// Reads the form into a new recordset, whose streams spill to temporary files.
void BM_LoadFromStream(benchmark::State& state) {
  const std::string& form = MillionForm();
  TMemoryStream source;
  source.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));
  for (auto _ : state) {
    source.SetPosition(0);
    TqelRecordset recordset;
    recordset.LoadFromStream(source, true);
    benchmark::DoNotOptimize(recordset.GetRecordCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(form.size()));
}
BENCHMARK(BM_LoadFromStream)->Unit(benchmark::kMillisecond);

// Opens the form in place: nothing is copied.
void BM_OpenReadOnly(benchmark::State& state) {
  const std::string& form = MillionForm();
  TMemoryStream source;
  source.WriteBuffer(form.data(), static_cast<int64_t>(form.size()));
  for (auto _ : state) {
    source.SetPosition(0);
    TqelRecordset recordset;
    recordset.OpenReadOnly(source);
    benchmark::DoNotOptimize(recordset.GetRecordCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(form.size()));
}
BENCHMARK(BM_OpenReadOnly)->Unit(benchmark::kMillisecond);

void BM_AppendValues(benchmark::State& state) {
  std::vector<std::vector<Variant>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(RowValues(i));
  for (auto _ : state) {
    TqelRecordset recordset;
    recordset.SetFieldDefs(MixedDefs());
    for (int i = 0; i < 100000; ++i) recordset.AppendValues(rows[static_cast<size_t>(i % 1000)]);
    benchmark::DoNotOptimize(recordset.GetRecordCount());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_AppendValues)->Unit(benchmark::kMillisecond);

void BM_AppendFieldByField(benchmark::State& state) {
  std::vector<std::vector<Variant>> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(RowValues(i));
  for (auto _ : state) {
    TqelRecordset recordset;
    recordset.SetFieldDefs(MixedDefs());
    for (int i = 0; i < 100000; ++i) {
      const auto& values = rows[static_cast<size_t>(i % 1000)];
      recordset.Append();
      for (int f = 0; f < 7; ++f) recordset.SetFieldValue(f, values[static_cast<size_t>(f)]);
      recordset.Post();
    }
    benchmark::DoNotOptimize(recordset.GetRecordCount());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_AppendFieldByField)->Unit(benchmark::kMillisecond);

// Every field of every row of the million, through the cursor.
void BM_CursorRead(benchmark::State& state) {
  TqelRecordset& recordset = Million();
  for (auto _ : state) {
    int64_t sum = 0;
    for (recordset.First(); !recordset.GetEof(); recordset.Next()) {
      for (int f = 0; f < 7; ++f) {
        sum += static_cast<int64_t>(recordset.GetFieldValue(f).Type());
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CursorRead)->Unit(benchmark::kMillisecond);

// A method's result of every field kind: numbers with and without decimals, money, a short
// text, a long text, a Boolean, a date, a date-time and a time.
std::unique_ptr<TQELSymbolDefs> OutputDefs() {
  return MakeDefs("bench.rows.output",
                  {{"ID", 'N', 8, 0}, {"PRICE", 'N', 15, 2}, {"TOTAL", 'M', 15, 2},
                   {"NAME", 'A', 30, 0}, {"NOTE", 'A', 0, 0}, {"ACTIVE", 'B', 0, 0},
                   {"BORN", 'D', 10, 0}, {"STAMP", 'H', 10, 0}, {"AT", 'T', 10, 0}});
}

// CPU time of the calling thread, in nanoseconds: steadier than the clock on a busy machine.
double ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

constexpr int kOutputRows = 1000;
constexpr int kOutputFields = 9;

// The values a method hands over, made before the measure as a method makes them before
// it writes them.
const std::vector<std::vector<VarData>>& OutputValues() {
  static const std::vector<std::vector<VarData>> values = [] {
    std::vector<std::vector<VarData>> rows;
    for (int i = 0; i < kOutputRows; ++i) {
      rows.push_back({VarData(i), VarData(i * 0.25), VarData::Currency(i * 1.5),
                      VarData("customer " + std::to_string(i)),
                      VarData("a longer note about customer " + std::to_string(i)),
                      VarData(i % 2 == 0), VarData::Date(36526 + i % 3650),
                      VarData::Date(36526.5 + i % 1000), VarData::Date((i % 86400) / 86400.0)});
    }
    return rows;
  }();
  return values;
}

// The recordset a call makes: kOutputRows rows written through the output object.
void WriteThroughOutput(TqelRecordset& recordset) {
  const ComPtr<TqelOutput> output = TqelOutput::Create(recordset);
  for (const std::vector<VarData>& row : OutputValues()) {
    for (int f = 0; f < kOutputFields; ++f) output->SetFieldValue(f, row[static_cast<size_t>(f)].In());
    output->Post();
  }
}

// CPU nanoseconds per row of copying the rows' bytes (bitmap and fields, as stored) in memory.
double MemoryCopyNsPerRow() {
  TqelRecordset recordset;
  recordset.SetFieldDefs(OutputDefs());
  WriteThroughOutput(recordset);
  TMemoryStream stream;
  recordset.SaveToStream(stream, 0);
  const std::string bytes = stream.ToString();
  std::vector<char> target(bytes.size());
  constexpr int kCopies = 20000;
  const double start = ThreadCpuNs();
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  return (ThreadCpuNs() - start) / kCopies / kOutputRows;
}

void BM_RowsThroughOutput(benchmark::State& state) {
  const double copy_ns = MemoryCopyNsPerRow();
  OutputValues();
  int64_t made = 0;
  double busy_ns = 0;
  for (auto _ : state) {
    TqelRecordset recordset;
    recordset.SetFieldDefs(OutputDefs());
    const int64_t before = allocations.load(std::memory_order_relaxed);
    const double start = ThreadCpuNs();
    WriteThroughOutput(recordset);
    busy_ns += ThreadCpuNs() - start;
    made += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(recordset.GetRecordCount());
  }
  const double rows = static_cast<double>(state.iterations()) * kOutputRows;
  state.counters["ns_per_row"] = busy_ns / rows;
  state.counters["allocs_per_row"] = static_cast<double>(made) / rows;
  state.counters["memcpy_ns_per_row"] = copy_ns;
  state.counters["x_memcpy"] = busy_ns / rows / copy_ns;
  state.SetItemsProcessed(state.iterations() * kOutputRows);
}
BENCHMARK(BM_RowsThroughOutput)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel
