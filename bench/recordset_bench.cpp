// Speed of the recordset: writing and reading the stream form of a 1,000,000-row result
// of mixed fields, beside a plain memory copy of the same bytes (the physical limit), and
// rows appended and read through the cursor per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recordset/recordset.h"

namespace qel {
namespace {

constexpr int kRows = 1000000;

std::unique_ptr<TQELSymbolDefs> MixedDefs() {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName("bench");
  defs->SetFullName("bench.rows.mixed");
  struct Field {
    const char* name;
    char letter;
    uint16_t size;
    uint8_t decimals;
  };
  for (const Field& f :
       {Field{"ID", 'N', 8, 0}, Field{"PRICE", 'N', 15, 2}, Field{"NAME", 'A', 30, 0},
        Field{"BORN", 'D', 10, 0}, Field{"ACTIVE", 'B', 0, 0}, Field{"STAMP", 'H', 10, 0},
        Field{"TOTAL", 'M', 15, 2}}) {
    TQELSymbolDef& def = defs->AddSymbol(f.name);
    def.SetFormat(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  return defs;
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

}  // namespace
}  // namespace qel
