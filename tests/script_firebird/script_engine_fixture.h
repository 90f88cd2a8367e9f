// An engine bound to a fresh embedded database with two small tables, and helpers that
// read its cursor.
#pragma once

#include <string>
#include <vector>

#include "firebird/ib_connection_fixture.h"
#include "script/script_engine.h"

namespace qel::test {

class ScriptEngineDbTest : public IBConnectionTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The cursor's rows from where it stands, each field as text ("<null>" for null).
  static std::vector<std::vector<std::string>> Rows(IqelData& data, int max_rows = 100);
  static std::vector<std::string> FieldNames(IqelData& data);

  ComPtr<TqelCustomScriptEngine> engine_;
};

}  // namespace qel::test
