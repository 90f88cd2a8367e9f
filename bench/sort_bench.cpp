// Speed of sorting and searching recordsets, each figure beside its yardstick in the same
// run:
// - the external record sort of 1,000,000 key records (two int32 keys behind an 8-byte
//   directory entry) against std::stable_sort of the same records in memory; the limit is
//   3x (counter "ratio", limit in "limit");
// - the same sort forced through temporary files, with the bytes it wrote to them;
// - Order of a 1,000,000-row recordset by two fields, key extraction from the rows
//   included, against std::stable_sort of the keys alone;
// - Locate through a hash index against the scan, per lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/little_endian.h"
#include "recordset/recordset.h"
#include "stream/buffered_temp_stream.h"
#include "stream/fixed_rec_sort.h"

namespace qel {
namespace {

constexpr int32_t kRows = 1000000;
constexpr double kLimit = 3.0;
// Directory entry (8 bytes), then two parts of a null byte and an int32.
constexpr int32_t kRecord = 18;

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The keys of row i: a few thousand distinct first keys, so the second key decides often.
std::pair<int32_t, int32_t> KeysOf(int32_t i) {
  static const std::vector<std::pair<int32_t, int32_t>> keys = [] {
    std::mt19937 random(2026);
    std::vector<std::pair<int32_t, int32_t>> made(kRows);
    for (auto& key : made) {
      key = {static_cast<int32_t>(random() % 5000), static_cast<int32_t>(random() % 1000000)};
    }
    return made;
  }();
  return keys[static_cast<size_t>(i)];
}

const std::string& KeyRecords() {
  static const std::string records = [] {
    std::string bytes(static_cast<size_t>(kRows) * kRecord, '\0');
    for (int32_t i = 0; i < kRows; ++i) {
      char* at = bytes.data() + static_cast<size_t>(i) * kRecord;
      StoreInt32(at, i * 40);
      StoreInt32(at + 4, 40);
      StoreInt32(at + 9, KeysOf(i).first);
      StoreInt32(at + 14, KeysOf(i).second);
    }
    return bytes;
  }();
  return records;
}

// The comparison a recordset makes for two not-null int32 key parts.
int CompareTwoInts(void*, const char* a, const char* b) {
  for (int32_t offset : {8, 13}) {
    if (a[offset] != b[offset]) return a[offset] ? 1 : -1;
    const int32_t ka = LoadInt32(a + offset + 1);
    const int32_t kb = LoadInt32(b + offset + 1);
    if (ka != kb) return ka < kb ? -1 : 1;
  }
  return 0;
}

// std::stable_sort of the same records as plain structs, the keys compared inline.
double StableSortMillis() {
  struct TRecord {
    std::array<char, kRecord> bytes;
  };
  const std::string& source = KeyRecords();
  std::vector<TRecord> records(kRows);
  std::memcpy(records.data(), source.data(), source.size());
  const auto start = Clock::now();
  std::stable_sort(records.begin(), records.end(), [](const TRecord& a, const TRecord& b) {
    return CompareTwoInts(nullptr, a.bytes.data(), b.bytes.data()) < 0;
  });
  benchmark::DoNotOptimize(records.data());
  return MillisSince(start);
}

void Report(benchmark::State& state, double ours_ms, double yardstick_ms) {
  state.counters["ours_ms"] = ours_ms;
  state.counters["stable_sort_ms"] = yardstick_ms;
  state.counters["ratio"] = ours_ms / yardstick_ms;
  state.counters["limit"] = kLimit;
}

void BM_FixRecSortInMemory(benchmark::State& state) {
  double ours = 0;
  double yardstick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TMemoryStream input;
    input.WriteBuffer(KeyRecords().data(), static_cast<int64_t>(KeyRecords().size()));
    yardstick += StableSortMillis();
    state.ResumeTiming();
    const auto start = Clock::now();
    TFixRecSort sorter(kRecord);
    const auto result = sorter.Sort(input, &CompareTwoInts, nullptr);
    benchmark::DoNotOptimize(result->Size());
    ours += MillisSince(start);
  }
  Report(state, ours / static_cast<double>(state.iterations()),
         yardstick / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FixRecSortInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FixRecSortSpilled(benchmark::State& state) {
  double ours = 0;
  double yardstick = 0;
  int64_t spilled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TqelBufferedTempStream input(8192);
    input.WriteBuffer(KeyRecords().data(), static_cast<int64_t>(KeyRecords().size()));
    yardstick += StableSortMillis();
    state.ResumeTiming();
    const auto start = Clock::now();
    TFixRecSort sorter(kRecord);
    const auto result = sorter.Sort(input, &CompareTwoInts, nullptr);
    benchmark::DoNotOptimize(result->Size());
    ours += MillisSince(start);
    spilled = sorter.SpillBytes();
  }
  Report(state, ours / static_cast<double>(state.iterations()),
         yardstick / static_cast<double>(state.iterations()));
  state.counters["temp_file_bytes"] = static_cast<double>(spilled);
}
BENCHMARK(BM_FixRecSortSpilled)->Unit(benchmark::kMillisecond)->Iterations(3);

std::unique_ptr<TqelRecordset> MillionRows(int32_t rows) {
  auto defs = std::make_unique<TQELSymbolDefs>();
  defs->SetLibraryName("bench");
  defs->SetFullName("bench.rows.keys");
  for (const char* name : {"K1", "K2", "POS"}) {
    TQELSymbolDef& def = defs->AddSymbol(name);
    def.SetFormat('N');
    def.SetSize(8);
  }
  auto recordset = std::make_unique<TqelRecordset>();
  recordset->SetFieldDefs(std::move(defs));
  for (int32_t i = 0; i < rows; ++i) {
    const auto [k1, k2] = KeysOf(i);
    recordset->AppendValues({Variant(k1), Variant(k2), Variant(i)});
  }
  return recordset;
}

std::string DirectoryOf(TqelRecordset& recordset) {
  TStream& directory = recordset.Directory();
  std::string bytes(static_cast<size_t>(directory.Size()), '\0');
  directory.Seek(0, SeekOrigin::kBeginning);
  directory.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

void BM_OrderMillionRowsByTwoFields(benchmark::State& state) {
  const auto recordset = MillionRows(kRows);
  const std::string unsorted = DirectoryOf(*recordset);
  double ours = 0;
  double yardstick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TStream& directory = recordset->Directory();
    directory.Seek(0, SeekOrigin::kBeginning);
    directory.WriteBuffer(unsorted.data(), static_cast<int64_t>(unsorted.size()));
    recordset->Refresh();
    yardstick += StableSortMillis();
    state.ResumeTiming();
    const auto start = Clock::now();
    recordset->Order({"K1", "K2 desc"});
    ours += MillisSince(start);
  }
  Report(state, ours / static_cast<double>(state.iterations()),
         yardstick / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OrderMillionRowsByTwoFields)->Unit(benchmark::kMillisecond)->Iterations(2);

// Lookups of keys spread over 100,000 rows: through the hash index (built once, its cost
// reported apart) and by the scan.
void BM_LocateIndexAgainstScan(benchmark::State& state) {
  constexpr int32_t kLocateRows = 100000;
  const auto recordset = MillionRows(kLocateRows);
  double index_us = 0;
  double scan_us = 0;
  double build_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    recordset->ClearIndexes();
    state.ResumeTiming();
    auto start = Clock::now();
    recordset->GetIndex({"POS"}, true, false);
    build_ms += MillisSince(start);
    constexpr int32_t kIndexed = 10000;
    start = Clock::now();
    for (int32_t i = 0; i < kIndexed; ++i) {
      benchmark::DoNotOptimize(recordset->Locate({"POS"}, -1, {Variant((i * 7919) % kLocateRows)}, true));
    }
    index_us += MillisSince(start) * 1000.0 / kIndexed;
    constexpr int32_t kScanned = 5;
    start = Clock::now();
    for (int32_t i = 0; i < kScanned; ++i) {
      benchmark::DoNotOptimize(recordset->Locate({"POS"}, -1, {Variant((i * 7919) % kLocateRows)}, false));
    }
    scan_us += MillisSince(start) * 1000.0 / kScanned;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["index_us_per_locate"] = index_us / n;
  state.counters["scan_us_per_locate"] = scan_us / n;
  state.counters["index_build_ms"] = build_ms / n;
  state.counters["scan_over_index"] = scan_us / index_us;
}
BENCHMARK(BM_LocateIndexAgainstScan)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace qel
