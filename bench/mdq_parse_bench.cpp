// Parse and write-back throughput of the MDQ and OData parsers (statements and bytes per
// second), beside a plain copy of the same texts: the floor of any work that reads every
// byte once. Both sides run interleaved in every iteration, so the printed ratio (parse +
// write-back time / copy time) compares them in the same machine state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "multidim/expressions/md_expr.h"
#include "multidim/expressions/odata_parser.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each benchmark hands Measure a fixed list of texts and a callable that parses one text, writes
// the tree back and returns the length written. Measure times a batch of that work and then a
// batch of plain copies within every iteration, adds up the two spans separately, and derives its
// counters from those sums rather than from the library's own timing.
const std::vector<std::string> kStatements = {
    "select distinct region.name as region, sum(sales.amount){f:sales.year = 2024} as total, "
    "collection(product.name, product.price as price) as products where region.country in ('BR', 'PT') "
    "and (sales.amount > 100 or sales.channel = 'web')",
    "select customer.name, count(orders.id) as n where orders.date between prompt('from') and orders.total >= 10.5",
    "delete staging.orders where orders.id in (1, 2, 3, 4, 5)",
    "serialize customer.name, customer.city, rank(sum(sales.amount)) as position",
};
const std::vector<std::string> kFilters = {
    "Price gt 10 and Name eq 'x' or Customer/Country in ['BR','PT'] and Total mul 2 ge -5",
    "startswith(Name, 'A') and (Quantity add 1) le 100",
};

template <class Work>
void Measure(benchmark::State& state, const std::vector<std::string>& texts, Work work) {
  size_t bytes_per_round = 0;
  for (const std::string& text : texts) bytes_per_round += text.size();
  // The extra byte keeps the buffer non-empty even for an empty list.
  std::vector<char> buffer(bytes_per_round + 1);
  double parse_seconds = 0;
  double copy_seconds = 0;
  size_t written = 0;
  // A batch of 200 rounds makes each span long beside the cost of reading the clock; with four
  // statements, one iteration parses 800 texts.
  constexpr int kRounds = 200;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string& text : texts) written += work(text);
    }
    const auto t1 = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      // Every round lays the texts end to end from the start of the same buffer, so it never needs
      // more than one round's bytes.
      size_t at = 0;
      for (const std::string& text : texts) {
        std::memcpy(buffer.data() + at, text.data(), text.size());
        at += text.size();
      }
      // Without these two barriers the compiler could drop copies whose result is never read.
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    parse_seconds += std::chrono::duration<double>(t1 - t0).count();
    copy_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // Keeps the summed lengths observable, so the work that produced them can't be optimized away.
  benchmark::DoNotOptimize(written);
  const double rounds = static_cast<double>(state.iterations()) * kRounds;
  const double bytes = rounds * static_cast<double>(bytes_per_round);
  // Ten iterations make 2000 rounds; with four statements and 0.5 s of parsing that is 8000 / 0.5
  // = 16000 per second.
  state.counters["statements_per_s"] = rounds * static_cast<double>(texts.size()) / parse_seconds;
  state.counters["bytes_per_s"] = bytes / parse_seconds;
  state.counters["copy_bytes_per_s"] = bytes / copy_seconds;
  // Both sides handle the same bytes, so the times divide directly: 0.5 s against 0.001 s gives
  // 500.
  state.counters["ratio"] = parse_seconds / copy_seconds;
}

void BM_MdqStatementParseAndWriteBack(benchmark::State& state) {
  // One parser serves all the texts, so its construction stays outside the timed spans.
  qel::md_expr::TMDQParser parser;
  Measure(state, kStatements, [&](const std::string& text) {
    parser.Parse(text);
    return parser.Root()->GetText().size();
  });
}

void BM_MdqConditionParseAndWriteBack(benchmark::State& state) {
  qel::md_expr::TCondParser parser;
  // Bare conditions, with no select or where around them, since this parser is started on the
  // condition itself.
  const std::vector<std::string> conditions = {
      "region.country in ('BR', 'PT') and (sales.amount > 100 or sales.channel = 'web')",
      "orders.date between prompt('from') and orders.total >= 10.5 and exists f(orders.id)",
  };
  Measure(state, conditions, [&](const std::string& text) {
    parser.Parse(text);
    return parser.Root()->GetText().size();
  });
}

void BM_ODataFilterParseAndWriteBack(benchmark::State& state) {
  qel::odata_parser::TODataFilterParser parser;
  Measure(state, kFilters, [&](const std::string& text) {
    parser.Parse(text);
    return parser.Root()->GetText().size();
  });
}

// The time column covers a whole iteration, parsing and copying together; the separate figures are
// in the counters.
BENCHMARK(BM_MdqStatementParseAndWriteBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MdqConditionParseAndWriteBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ODataFilterParseAndWriteBack)->Unit(benchmark::kMillisecond);

}  // namespace
