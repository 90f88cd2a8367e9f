// What the multidimensional query processor costs beside SQL written by hand: for every
// statement of the differential tests' case table, the time to generate its script, the
// time to run that script, and the time to run the hand-written SQL for the same question,
// all through the script engine on an embedded copy of the sample shop's database seeded
// like the tests' (QEL_MDQ_DIFF_SEED). Printed per statement: generation, generated run,
// hand-written run and the ratio generated / hand-written, "n/a" where the processor does
// not generate yet. Every measure is bounded in runs and in time.
// With "--random", it asks that many seeded random questions instead (random_questions.h)
// and prints how many per 1,000 answer otherwise than their oracle or are refused, in all
// and per family of question, with the seeds of the first mismatches.
//
//   mdq_diff_driver [seconds per measure, default 0.5]
//   mdq_diff_driver --random [questions, default 1000] [seed]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "db/firebird/ib_connection.h"
#include "db/sql_statements.h"
#include "embedded_database.h"
#include "mdq_diff/case_params.h"
#include "mdq_diff/mdq_cases.h"
#include "mdq_diff/mdq_generation.h"
#include "mdq_diff/random_questions.h"
#include "mdq_diff/seeded_orders.h"
#include "mdq_diff/view_answer.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/storage/meta_storage_direct.h"
#include "script/recordset_copy.h"
#include "script/script_engine.h"
#include "recordset/recordset_adapter.h"
#include "recordset/var_data.h"

namespace qel {
namespace {

constexpr int kMaxRuns = 2000;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Microseconds per call of `work`, run until `seconds` pass or kMaxRuns calls are made.
double MicrosecondsPerRun(double seconds, const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::duration<double>(seconds);
  int runs = 0;
  do {
    work();
    ++runs;
  } while (runs < kMaxRuns && std::chrono::steady_clock::now() < deadline);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() / runs;
}

// Runs a script and reads every row of its answer, as a client would.
void RunAndRead(TqelCustomScriptEngine& engine, const std::string& script) {
  engine.RunScript(script);
  for (int n = 0; n < 100000 && engine.GetFieldCount() > 0 && !engine.GetEof(); ++n) engine.Next();
}

std::string Figure(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The rows of a script's last result, each cell as text, as the differential tests read them.
mdq_diff::TRows RunToRows(TqelCustomScriptEngine& engine, const std::string& script) {
  engine.RunScript(script);
  mdq_diff::TRows rows;
  for (int n = 0; n < 100000 && engine.GetFieldCount() > 0 && !engine.GetEof(); ++n, engine.Next()) {
    mdq_diff::TRow row;
    for (int32_t i = 0; i < engine.GetFieldCount(); ++i) {
      VarData value;
      engine.GetFieldValue(i, value.Out());
      row.push_back(value.IsNull() ? "<null>" : VarToText(ToVariant(value.Raw())));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::unique_ptr<TqelRecordset> RunToRecordset(TqelCustomScriptEngine& engine, const std::string& script) {
  engine.RunScript(script);
  auto copy = std::make_unique<TqelRecordset>();
  if (engine.GetFieldCount() == 0) return copy;
  const ComPtr<IqelData> data = CopyDataToRecordset(engine);
  copy->CopyFrom(static_cast<TqelRecordsetAdapter*>(data.Get())->Recordset(), false, true);
  return copy;
}

// Asks `count` random questions drawn from `seed`, each against its oracle, and prints the
// mismatches (a different answer or a refusal) per 1,000 questions, in all and per family.
int AskRandomQuestions(TMDUniverse& universe, IqelConnection& connection, TqelCustomScriptEngine& engine, int count,
                       uint32_t seed) {
  mdq_diff::TRandomQuestions draw(seed);
  std::map<std::string, std::pair<int, int>> families;  // family: questions, mismatches
  int mismatches = 0;
  int shown = 0;
  for (int i = 0; i < count; ++i) {
    const mdq_diff::TRandomQuestion question = draw.Next();
    std::string failure;
    connection.StartTransaction();
    try {
      const mdq_diff::TRows oracle = RunToRows(engine, question.oracle_sql);
      std::string script;
      const mdq_diff::TRows answer = mdq_diff::AnswerOfTheView(
          universe, question.mdq, question.aliases,
          [&engine](const std::string& text) { return RunToRecordset(engine, text); }, script);
      failure = mdq_diff::CompareRows(oracle, answer, {});
    } catch (const std::exception& e) {
      failure = std::string("refused: ") + e.what();
    }
    if (connection.InTransaction()) connection.Rollback();
    std::set<std::string> named = question.families;
    named.insert("(all)");
    for (const std::string& family : named) {
      ++families[family].first;
      if (!failure.empty()) ++families[family].second;
    }
    if (failure.empty()) continue;
    ++mismatches;
    if (shown++ < 10)
      std::printf("mismatch, question seed %u: %s\n  %s\n", question.seed, question.mdq.c_str(),
                  failure.substr(0, 300).c_str());
  }
  std::printf("%d questions from seed %u on Firebird: %.2f mismatches per 1,000\n", count, seed,
              1000.0 * mismatches / std::max(count, 1));
  std::printf("%-22s %10s %12s %14s\n", "family", "questions", "mismatches", "per 1,000");
  for (const auto& [family, figures] : families)
    std::printf("%-22s %10d %12d %14.2f\n", family.c_str(), figures.first, figures.second,
                1000.0 * figures.second / std::max(figures.first, 1));
  return 0;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a long run shows its mismatches as they come
  const bool random = argc > 1 && std::string(argv[1]) == "--random";
  const double seconds = !random && argc > 1 ? std::atof(argv[1]) : 0.5;
  const uint32_t seed = mdq_diff::SeedFromEnvironment();
  const std::string folder = std::filesystem::temp_directory_path() / ("mdq_diff_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string database = folder + "/shop.fdb";

  std::vector<std::string> statements;
  for (const std::string& statement : SplitSqlStatements(ReadText(QEL_SAMPLE_SCHEMA)))
    if (!IsCommitStatement(statement)) statements.push_back(statement);
  for (const char* table : {"ORDERS", "CUSTOMERS", "PRODUCTS"}) statements.push_back(std::string("delete from ") + table);
  for (const std::string& sql : mdq_diff::InsertStatements(mdq_diff::DrawRows(seed), true)) statements.push_back(sql);
  bench::CreateEmbeddedDatabase(database, statements);

  TMDUniverse universe;
  UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
  universe.LoadFromFile("sample.mdu");

  TDataSourceInfo info;
  info.Database = database;
  info.User = "SYSDBA";
  info.Password = "masterkey";
  info.CodePage = "NONE";
  info.DbType = "FIREBIRD";
  ComPtr<TqelIBConnection> connection = TqelIBConnection::Open("SAMPLE", info);
  ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine);
  engine->SetConnection(connection.Get());
  const std::vector<mdq_diff::TCaseParam>* params = nullptr;
  engine->OnResolveVariable = [&params](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                        int32_t& kind, Variant& value) {
    if (params) found = mdq_diff::ResolveCaseParam(*params, name, kind, value);
  };

  if (random) {
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    const uint32_t questions_seed = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 118118;
    std::printf("rows seed %u, %d orders\n", seed, mdq_diff::kOrders);
    const int result = AskRandomQuestions(universe, *connection, *engine, count, questions_seed);
    engine->Shutdown();
    engine = nullptr;
    connection = nullptr;
    std::filesystem::remove_all(folder);
    return result;
  }
  std::printf("seed %u, %d orders, %.2f s per measure (at most %d runs)\n", seed, mdq_diff::kOrders, seconds,
              kMaxRuns);
  std::printf("%-34s %14s %14s %14s %10s\n", "statement", "generate us", "generated us", "hand us", "ratio");
  int status = 0;
  bool pending = false;
  for (const mdq_diff::TMdqCase& c : mdq_diff::MdqCases()) {
    params = &c.params;
    std::string generate = "n/a", generated_run = "n/a", ratio = "n/a";
    // Each run of a statement that writes is undone, so every run finds the same rows.
    auto run = [&](const std::string& script) {
      connection->StartTransaction();
      RunAndRead(*engine, script);
      connection->Rollback();
    };
    try {
      const double hand = MicrosecondsPerRun(seconds, [&] { run(c.sql); });
      if (const auto script = mdq_diff::GenerateMdqScript(universe, c.mdq, c.params, c.prepared)) {
        generate = Figure(
            MicrosecondsPerRun(
                seconds, [&] { (void)mdq_diff::GenerateMdqScript(universe, c.mdq, c.params, c.prepared); }),
            "%.1f");
        const double generated = MicrosecondsPerRun(seconds, [&] { run(*script); });
        generated_run = Figure(generated, "%.1f");
        ratio = Figure(generated / hand, "%.2f");
      } else {
        pending = true;
      }
      std::printf("%-34s %14s %14s %14.1f %10s\n", c.name, generate.c_str(), generated_run.c_str(), hand,
                  ratio.c_str());
    } catch (const std::exception& e) {
      if (connection->InTransaction()) connection->Rollback();
      std::printf("%-34s failed: %s\n", c.name, e.what());
      status = 1;
    }
  }
  if (pending) std::printf("n/a: %s\n", mdq_diff::kGenerationPending);
  engine->Shutdown();
  engine = nullptr;
  connection = nullptr;
  std::filesystem::remove_all(folder);
  return status;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) { return qel::Main(argc, argv); }
