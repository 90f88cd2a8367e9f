/*
 * Registers, uses and clears the factory behind CreateScriptEngine, checking that creation throws
 * EqelServerError without a factory and succeeds with one.
 */
#include "server/seams/script_engine.h"

#include <gtest/gtest.h>

#include <memory>

#include "server/server_errors.h"

namespace qel {
namespace {

class FakeEngine : public TqelScriptEngine {
 public:
  std::string CurrentTable() override { return table; }
  void SetCurrentTable(const std::string& value) override { table = value; }
  void Execute(const std::string&) override {}
  ComPtr<IqelData> Result() override { return {}; }
  int32_t RowCount() override { return 0; }
  std::string table;
};

TEST(ScriptEngineRegistry, ScriptsRunOnlyWithARegisteredEngine) {
  // The registration outlives a single test, so an empty function clears whatever was set before.
  // The same call at the end keeps FakeEngine from leaking into later tests.
  RegisterScriptEngine({});
  EXPECT_FALSE(ScriptEngineAvailable());
  try {
    CreateScriptEngine(nullptr);
    // FAIL records the failure and returns from the test, so reaching this line also skips the
    // checks below.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), "EqelServerError");
    EXPECT_STREQ(e.what(), "Script engine not available in this broker");
  }
  RegisterScriptEngine([](IqelDataPool*) { return std::make_unique<FakeEngine>(); });
  EXPECT_TRUE(ScriptEngineAvailable());
  EXPECT_NE(CreateScriptEngine(nullptr), nullptr);
  RegisterScriptEngine({});
}

}  // namespace
}  // namespace qel
