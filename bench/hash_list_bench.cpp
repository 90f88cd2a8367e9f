// Lookups per second in a THashList holding as many keys as a large registry does,
// case-sensitive and case-insensitive, for keys present and absent.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/hash_list.h"

namespace {

// Fills a THashList with generated keys and times Find over them in a fixed cycle. Each registered
// benchmark only picks the case mode and whether the keys asked for are stored, and Lookups does
// the rest, building keys and list before the timed loop.
std::vector<std::string> Keys(int count, const char* prefix) {
  std::vector<std::string> keys;
  // The multiplier spreads the numbers and keeps keys distinct. The largest count used, 100000,
  // ends at 791892081, which still fits an int.
  for (int i = 0; i < count; ++i) keys.push_back(prefix + std::to_string(i * 7919));
  return keys;
}

void Lookups(benchmark::State& state, bool case_insensitive, bool present) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> stored = Keys(count, "qelsystem.method.");
  // Absent keys carry the same numbers and differ only in prefix.
  const std::vector<std::string> asked = present ? stored : Keys(count, "absent.method.");
  qel::THashList list(count);
  list.SetCaseInsensitive(case_insensitive);
  for (const std::string& key : stored) list.Add(key, nullptr);
  std::size_t next = 0;
  for (auto _ : state) {
    void* value = nullptr;
    benchmark::DoNotOptimize(list.Find(asked[next], value));
    if (++next == asked.size()) next = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FindCaseSensitive(benchmark::State& state) {
  Lookups(state, false, true);
}
void BM_FindCaseInsensitive(benchmark::State& state) {
  Lookups(state, true, true);
}
void BM_FindAbsent(benchmark::State& state) {
  Lookups(state, false, false);
}

BENCHMARK(BM_FindCaseSensitive)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FindCaseInsensitive)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FindAbsent)->Arg(10000);

}  // namespace
