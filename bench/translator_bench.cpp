// Statements translated per second for a three-table join under two row filters, with the
// Firebird options, beside the floor of the same work: scanning the statement and copying
// its tokens to an output text. The "ratio" counter is translation time over that floor,
// both measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "foundation/scanner.h"
#include "script/filters.h"
#include "script/sql_translator.h"
#include "script/translator_options.h"

namespace qel {
namespace {

const char* const kStatement =
    "select p.id, p.data, c.nome, sum(i.qtd) qtd from pedidos p "
    "inner join clientes c on c.id = p.cliente "
    "left join itens i on i.pedido = p.id "
    "where p.valor > 100 and c.cidade = 'Recife' group by p.id, p.data, c.nome order by p.data";

bool LoadFields(const std::string& table, std::vector<TTableFieldInfo>& fields) {
  if (table == "pedidos") {
    fields = {{"ID", 3, 4}, {"CLIENTE", 3, 4}, {"EMPRESA", 3, 4}, {"VALOR", 6, 8}, {"DATA", 11, 8}};
  } else if (table == "clientes") {
    fields = {
        {"ID", 3, 4}, {"NOME", 1, 60}, {"EMPRESA", 3, 4}, {"CIDADE", 1, 40}, {"REGIAO", 3, 4}};
  } else if (table == "itens") {
    fields = {{"ID", 3, 4}, {"PEDIDO", 3, 4}, {"QTD", 6, 8}, {"EMPRESA", 3, 4}};
  } else {
    return false;
  }
  return true;
}

struct Setup {
  Setup() {
    filters.Add("EMPRESA", "#.EMPRESA = 1", false, "");
    filters.Add("REGIAO", "#.REGIAO in (1, 2)", false, "");
    params.filters = &filters;
    params.options = FirebirdTranslatorOptions("3.0", false);
    AddEngineTranslatorOptions(params.options, false, false);
    params.sql = kStatement;
    params.table_fields.database = "bench";
    params.table_fields.load = LoadFields;
  }
  TFilters filters;
  TFilterParams params;
};

std::string Translated(Setup& setup) {
  std::string out;
  TranslateSql(setup.params, out);
  return out;
}

// The floor: the same text through the scanner and out again token by token.
std::string Copied(const std::string& text) {
  TScanner scanner;
  scanner.SetIdentChars("._:$#!");
  scanner.SetMacroPrefix("");
  scanner.SetText(text);
  std::string out;
  out.reserve(text.size() * 3);
  for (int32_t i = 0; i < scanner.TokenCount(); ++i) {
    out += scanner.TokenTextAt(i);
    out += ' ';
  }
  return out;
}

void BM_TranslateJoinWithFilters(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(Translated(setup));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TranslateJoinWithFilters);

void BM_ScanAndCopyFloor(benchmark::State& state) {
  const std::string text = kStatement;
  for (auto _ : state) benchmark::DoNotOptimize(Copied(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanAndCopyFloor);

// Both sides in one loop, so they run in the same state of the machine.
void BM_TranslateOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Setup setup;
  const std::string text = kStatement;
  constexpr int kBatch = 200;
  Clock::duration translating{}, copying{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Translated(setup));
    auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Copied(text));
    translating += middle - start;
    copying += Clock::now() - middle;
  }
  const double statements = static_cast<double>(state.iterations()) * kBatch;
  const double translate_s = std::chrono::duration<double>(translating).count();
  const double copy_s = std::chrono::duration<double>(copying).count();
  state.counters["translated_per_s"] = statements / translate_s;
  state.counters["floor_per_s"] = statements / copy_s;
  state.counters["ratio"] = translate_s / copy_s;
}
BENCHMARK(BM_TranslateOverFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel
