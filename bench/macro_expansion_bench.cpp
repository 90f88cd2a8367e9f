// Scripts of 20 statements with macros expanded per second (parse, passes, nested
// arguments, values and optional conditions, for the Firebird dialect, without a
// database), beside the floor of the same text: cutting it into statements and copying
// each statement's tokens to an output text. "ratio" is expansion time over that floor,
// both measured in the same loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "foundation/com.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_scanner.h"

namespace qel {
namespace {

// Joins the statements into one text, each closed by ";" and a newline, because both Expanded and
// Copied start by cutting a whole script apart and pay for that step alike.
std::string Script() {
  const char* const statements[] = {
      "select #TOP(10) id, #ROUND(#NULL_TO_Z(valor),2) v from pedidos where cliente = #REPLACET(cliente)",
      "select id, #DAY(data) d, #MONTH(data) m, #YEAR(data) y from pedidos where [empresa = :empresa] [AND valor > :minimo]",
      "select #STR_LEN(nome) l, #SUBSTRING(nome, 1, 3) s from clientes where [nome like :nome]",
      "update pedidos set obs = #NULL_TO_S(obs, '') where id = #REPLACET(id)",
      "select #IIF_N(valor, 1, 0) f, #IIF_S(obs, 'a', 'b') g from pedidos where 1 = 1 [AND (] [cliente = :cliente] [OR empresa = :empresa] [)]",
      "select #SELECT(modo, 1, {id}, 2, {cliente}, ELSE, {empresa}) k from pedidos",
      "select #DATEDIFF(day, data, #NOW()) dias from pedidos where #COMPARE(cliente, :cliente)",
      "insert into log (a, b) values (:a, :b) #RETURN(ID)",
      "select #REPLACE(expressao) e from pedidos where [data >= :inicio] [AND data < :fim]",
      "select #TRANSLATE(estado, 1, 'aberto', 2, 'fechado', else, 'outro') e from pedidos",
      "select #LPAD(nome, 20, ' ') n, #RPAD(nome, 20, ' ') r from clientes /* padded */",
      "delete from tmp where sessao = #REPLACET(sessao) [and lote = :lote]",
      "select #FIRSTDAYMONTH(data) a, #LASTDAYMONTH(data) b from pedidos where #OR('cliente = :cliente', 'empresa = :empresa')",
      "select #MAX_NUM(valor, 0) a, #MIN_NUM(valor, 100) b, #DIV(valor, 3) c, #MOD(id, 7) d from pedidos",
      "select id from pedidos where [obs = :obs] order by id",
      "select #STRPOS('x', nome) p, #STRREPLACE(nome, 'a', 'b') r from clientes // names",
      "select #DATEADD(month, 1, data) p from pedidos where TRUE = TRUE",
      "select #HOUR(data) h, #MINUTE(data) m, #SECOND(data) s from pedidos where id = #REPLACET(id)",
      "select #CEIL(valor) a, #FLOOR(valor) b, #ABS(valor) c, #SIGN(valor) d, #SQRT(valor) e from pedidos",
      "select #EXTRACTDATE(data) d, #WEEKDAY(data) w from pedidos where [cliente in (:lista)]",
  };
  std::string script;
  for (const char* s : statements) script += std::string(s) + ";\n";
  return script;
}

// Gives values to the names the script uses. The null ones (minimo, inicio, fim, lote, obs, lista)
// are referenced with a colon only inside square brackets, while cliente, empresa and nome carry
// values, so the optional conditions are met both with and without a value.
void SetVariables(TqelCustomScriptEngine& engine) {
  engine.SetVariable("cliente", Variant(int32_t{7}), 3);
  engine.SetVariable("empresa", Variant(int32_t{1}), 3);
  engine.SetVariable("minimo", Variant::Null(), 6);
  engine.SetVariable("nome", Variant(std::string("Ana%")), 1);
  engine.SetVariable("id", Variant(int32_t{3}), 3);
  engine.SetVariable("modo", Variant(int32_t{2}), 3);
  engine.SetVariable("a", Variant(int32_t{1}), 3);
  engine.SetVariable("b", Variant(int32_t{2}), 3);
  // The value is itself macro text, which the statement with #REPLACE(expressao) refers to.
  engine.SetVariable("expressao", Variant(std::string("#ROUND(valor, 2)")), 1);
  engine.SetVariable("inicio", Variant::Null(), 11);
  engine.SetVariable("fim", Variant::Null(), 11);
  engine.SetVariable("sessao", Variant(int32_t{11}), 3);
  engine.SetVariable("lote", Variant::Null(), 3);
  engine.SetVariable("obs", Variant::Null(), 1);
  engine.SetVariable("lista", Variant::Null(), 1);
}

// Every statement of the script expanded by a command of a fresh engine.
size_t Expanded(const std::string& script) {
  // Creating the engine and setting its driver and variables happens on every call, so this cost
  // counts as expansion time in the ratio.
  ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine());
  engine->SetDriverName("FIREBIRD");
  SetVariables(*engine);
  size_t size = 0;
  for (const std::string& statement : engine->Scanner().SplitStatements(script)) {
    TqelCommand* command = TqelCommand::Create(*engine, -1);
    command->SetText(statement);
    // The text must be set before this call, and the expanded text is read only after it.
    command->Prepare();
    size += command->ExpandedText().size();
  }
  // Runs once the last command has been read; the loop keeps no command beyond its own pass.
  engine->Shutdown();
  return size;
}

// The floor: the same script cut into statements, each scanned and copied token by token.
size_t Copied(const std::string& script) {
  auto scanner = CreateScriptScanner();
  size_t size = 0;
  for (const std::string& statement : scanner->SplitStatements(script)) {
    auto tokens = scanner->Tokenize(statement, false);
    std::string out;
    // Room for one space after each token: if tokens are non-empty pieces of the statement, the
    // output is at most twice as long. "id=3" cut into three tokens gives "id = 3 ", 7 bytes
    // within the 8 reserved. Growing the string here would slow the floor and flatter the ratio.
    out.reserve(statement.size() * 2);
    for (int32_t i = 0; i < tokens->Count(); ++i) {
      out += tokens->TextAt(i);
      out += ' ';
    }
    size += out.size();
  }
  return size;
}

void BM_ExpandScriptOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string script = Script();
  constexpr int kBatch = 20;
  // The braces matter: a duration left without an initializer holds no defined value, and the loop
  // adds to both.
  Clock::duration expanding{}, copying{};
  for (auto _ : state) {
    auto start = Clock::now();
    // The summed size goes to DoNotOptimize so that the compiler cannot drop the work as unused.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Expanded(script));
    auto middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Copied(script));
    expanding += middle - start;
    // One clock reading, middle, ends the first batch and starts the second, so no time falls
    // between them. The time the library itself reports covers both batches, not expansion alone.
    copying += Clock::now() - middle;
  }
  // Each iteration handles kBatch scripts per side: 50 iterations make 1000 scripts, and with 2 s
  // expanding and 0.5 s copying the counters read 500, 2000 and a ratio of 4. A lower ratio means
  // faster expansion.
  const double scripts = static_cast<double>(state.iterations()) * kBatch;
  const double expand_s = std::chrono::duration<double>(expanding).count();
  const double copy_s = std::chrono::duration<double>(copying).count();
  state.counters["scripts_per_s"] = scripts / expand_s;
  state.counters["floor_per_s"] = scripts / copy_s;
  state.counters["ratio"] = expand_s / copy_s;
}
BENCHMARK(BM_ExpandScriptOverFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel
