// Scripts run by an engine on a fresh embedded database: the tables the command tests
// use, an in-process counter service, and a stand-in for #RETURN for when another suite
// of the same program has taken the library's away.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "firebird/ib_connection_fixture.h"
#include "script/script_command.h"
#include "script/script_engine.h"

namespace qel::test {

class CommandTest : public IBConnectionTest {
 public:
  // The numbers the counter service hands out next, by counter name.
  static std::map<std::string, int32_t>& NextCounter();
  static int32_t& CounterCalls();

 protected:
  void SetUp() override;
  void TearDown() override;

  void Run(const std::string& script) { engine_->RunScript(script); }
  TqelCommand& Command(const std::string& name);
  std::string Scalar(const std::string& sql) { return IBConnectionTest::Scalar(conn_.Get(), sql); }
  // The values of a field from the cursor's current row to its end, as texts.
  static std::vector<std::string> Column(IqelData& data, const char* field);
  static std::string Text(IqelData& data, const char* field);

  ComPtr<TqelCustomScriptEngine> engine_;
};

}  // namespace qel::test
