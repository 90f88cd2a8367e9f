// The sample shop's database twice, filled with the same seeded rows: an embedded Firebird
// file and the private PostgreSQL server of the ODBC tests. Both are made once per test
// program, with one connection each; a test gets a script engine per back end, in a
// transaction rolled back at its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "mdq_diff/mdq_cases.h"
#include "mdq_diff/row_compare.h"
#include "recordset/recordset.h"
#include "script/script_engine.h"

namespace qel::test {

enum class TBackEnd { kFirebird, kPostgres };

std::string BackEndName(TBackEnd back_end);

// Makes both databases at first call; the seed is printed then.
class SampleDatabases {
 public:
  static uint32_t Seed();
  // Empty when the back end's database is ready; otherwise why not.
  static std::string Failure(TBackEnd back_end);
  // The back end's connection, opened at first use and kept until CloseConnections.
  static ComPtr<IqelConnection> Connect(TBackEnd back_end);
  static void CloseConnections();
};

class CaseCounters;

// Runs scripts on one back end through the script engine.
class ScriptRunner {
 public:
  explicit ScriptRunner(TBackEnd back_end);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // The rows of the script's last result, each cell as text ("<null>" for null); the
  // parameters answer the script's variables (names without case).
  mdq_diff::TRows Run(const std::string& script, const std::vector<mdq_diff::TCaseParam>& params = {});
  // The rows of the script's last result as an in-memory recordset, as the broker's
  // pass-through method hands them to its caller.
  std::unique_ptr<TqelRecordset> RunToRecordset(const std::string& script);

 private:
  ComPtr<IqelConnection> connection_;
  std::unique_ptr<CaseCounters> counters_;
  ComPtr<TqelCustomScriptEngine> engine_;
  std::vector<mdq_diff::TCaseParam> params_;
};

}  // namespace qel::test
