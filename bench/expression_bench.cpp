// Evaluations per second of a parsed constraint with three variables, read per row through
// the variable event as the recordset filter reads them, beside the same arithmetic
// written directly in C++ on Variants. Both sides run interleaved in every iteration, so
// the printed ratio (evaluator time / direct time) compares them in the same machine state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "foundation/variant.h"
#include "recordset/expression_parser.h"
#include "recordset/variant_ops.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  qel::Variant a, b, c;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (int32_t i = 0; i < 1000; ++i) {
    rows.push_back({qel::Variant(i), qel::Variant((i * 7) % 50), qel::Variant(i % 3 == 0 ? 2.5 * i : i + 40.0)});
  }
  return rows;
}

bool Direct(const Row& row) {
  using namespace qel;
  const Variant left = Variant(VarCompare(VarAdd(row.a, VarMul(row.b, Variant(int32_t{2}))), row.c) > 0);
  const Variant right = Variant(VarCompare(VarSub(row.c, row.a), Variant(int32_t{100})) <= 0);
  return VarAnd(left, right).AsBool();
}

void BM_ConstraintThreeVariables(benchmark::State& state) {
  const std::vector<Row> rows = Rows();
  const Row* current = nullptr;
  qel::TConstraintParser parser;
  parser.SetOnGetVariable([&](qel::TExprParser&, const std::string& name, qel::Variant& value) {
    switch (name[0]) {
      case 'a':
        value = current->a;
        break;
      case 'b':
        value = current->b;
        break;
      default:
        value = current->c;
        break;
    }
  });
  parser.Parse("(a + b * 2 > c) and (c - a <= 100)");

  double expr_seconds = 0;
  double direct_seconds = 0;
  int64_t mismatches = 0;
  for (auto _ : state) {
    int64_t expr_true = 0;
    int64_t direct_true = 0;
    const auto t0 = Clock::now();
    for (const Row& row : rows) {
      current = &row;
      expr_true += parser.Evaluate().AsBool();
    }
    const auto t1 = Clock::now();
    for (const Row& row : rows) direct_true += Direct(row);
    const auto t2 = Clock::now();
    expr_seconds += std::chrono::duration<double>(t1 - t0).count();
    direct_seconds += std::chrono::duration<double>(t2 - t1).count();
    mismatches += expr_true != direct_true;
    benchmark::DoNotOptimize(expr_true);
  }
  const double evaluations = static_cast<double>(state.iterations()) * static_cast<double>(rows.size());
  state.counters["expr_per_s"] = evaluations / expr_seconds;
  state.counters["direct_per_s"] = evaluations / direct_seconds;
  state.counters["ratio"] = expr_seconds / direct_seconds;
  state.counters["mismatches"] = static_cast<double>(mismatches);
}

BENCHMARK(BM_ConstraintThreeVariables)->Unit(benchmark::kMillisecond);

}  // namespace
