// A broker-bound universe for tests: its storage's calls are answered from a folder as the
// broker's "qelsystem.mdmeta.*" methods answer them, its pass-through calls from a table
// of answers per script; a script without an answer fails as a data source that rejects
// it. The scripts it was asked to run are listed ("<data source>: <script>").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/exception.h"
#include "multidim/bound/broker_universe.h"
#include "multidim/storage/folder_call_provider.h"
#include "recordset/recordset.h"
#include "recordset/symbol_defs.h"

namespace qel::test {

struct TColumn {
  std::string name;
  char format;
  int32_t size;
};

inline std::unique_ptr<TqelRecordset> Rows(const std::vector<TColumn>& columns,
                                           const std::vector<std::vector<Variant>>& values) {
  auto rows = std::make_unique<TqelRecordset>();
  auto defs = std::make_unique<TQELSymbolDefs>();
  for (const TColumn& column : columns) {
    TQELSymbolDef& def = defs->AddSymbol(column.name);
    def.SetFormat(column.format);
    def.SetSize(column.size);
  }
  rows->SetFieldDefs(std::move(defs));
  for (const auto& row : values) rows->AppendValues(row);
  return rows;
}

class FolderUniverse final : public TqelMDUniverse {
 public:
  explicit FolderUniverse(const std::string& folder) : documents_(new FolderCallProvider(folder)) {}

  std::unique_ptr<TqelRecordset> RunMethod(const std::string& method, const TStringArray& names,
                                           const std::vector<Variant>& values) override {
    if (method != kDirectPassthrough) return documents_->Call(method, names, values, "");
    EXPECT_EQ(names, (TStringArray{"DATASOURCE", "SCRIPT"}));
    const std::string script = values.at(1).AsString();
    scripts.push_back(values.at(0).AsString() + ": " + script);
    const auto answer = answers.find(script);
    if (answer == answers.end()) throw Exception("Dynamic SQL Error: " + script);
    return answer->second();
  }

  std::vector<std::string> scripts;
  std::map<std::string, std::function<std::unique_ptr<TqelRecordset>()>> answers;

 private:
  ComPtr<FolderCallProvider> documents_;
};

}  // namespace qel::test
