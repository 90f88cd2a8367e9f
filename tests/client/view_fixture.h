// Views over recordsets made in the test: a field list written as "NAME:letter[size]
// [flags]" and rows of values, so that each test states the data it works on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/method_view.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel::client_test {

struct FieldSpec {
  std::string name;
  char letter;
  uint16_t size = 0;
  uint16_t flags = view_flags::kVisible;
  std::string mask = {};
  std::string constraint = {};
  std::string default_text = {};
};

inline std::unique_ptr<TqelRecordset> MakeRecordset(const std::vector<FieldSpec>& fields,
                                                    const std::vector<std::vector<Variant>>& rows) {
  auto recordset = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kFieldKind);
  defs->SetOwnDefinitions(true);
  for (const FieldSpec& spec : fields) {
    TQELSymbolDef& def = defs->AddSymbol(spec.name);
    def.SetFormat(spec.letter);
    def.SetSize(spec.letter == 'N' && spec.size == 0 ? 4 : spec.size);
    def.SetFlags(spec.flags);
    def.SetMask(spec.mask);
    def.SetConstraint(spec.constraint);
    def.SetDefault(spec.default_text);
  }
  recordset->SetFieldDefs(std::move(defs));
  for (const auto& row : rows) recordset->AppendValues(row);
  recordset->First();
  return recordset;
}

// A view over a recordset the test keeps.
struct LocalView {
  LocalView(const std::vector<FieldSpec>& fields, const std::vector<std::vector<Variant>>& rows)
      : recordset(MakeRecordset(fields, rows)) {
    view.SetRecordset(recordset.get());
  }
  ~LocalView() { view.Close(); }

  std::vector<std::string> Column(const std::string& name) {
    std::vector<std::string> values;
    for (view.First(); !view.Eof(); view.Next()) values.push_back(view.FieldByName(name).AsString());
    return values;
  }

  std::unique_ptr<TqelRecordset> recordset;
  TqelCustomMethodView view;
};

}  // namespace qel::client_test
