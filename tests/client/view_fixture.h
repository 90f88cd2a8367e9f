// Views over recordsets made in the test: a field list (name, type letter, size, flags,
// mask, constraint, default, calculation) and rows of values, so that each test states
// the data it works on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/method_view.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel::client_test {

struct ViewField {
  std::string name;
  char letter;
  uint16_t size = 0;
  uint16_t flags = view_flags::kVisible;
  std::string mask = {};
  std::string constraint = {};
  std::string default_text = {};
  std::string calc = {};  // the expression of a calculated field
};

inline std::unique_ptr<TqelRecordset> MakeRecordset(const std::vector<ViewField>& fields,
                                                    const std::vector<std::vector<Variant>>& rows) {
  auto recordset = std::make_unique<TqelRecordset>(TStructureKind::kResultFields);
  auto defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kFieldKind);
  defs->SetOwnDefinitions(true);
  for (const ViewField& field : fields) {
    TQELSymbolDef& def = defs->AddSymbol(field.name);
    def.SetFormat(field.letter);
    def.SetSize(field.letter == 'N' && field.size == 0 ? 4 : field.size);
    def.SetFlags(field.flags);
    def.SetMask(field.mask);
    def.SetConstraint(field.constraint);
    def.SetDefault(field.default_text);
    def.SetCalcExpression(field.calc);
  }
  recordset->SetFieldDefs(std::move(defs));
  for (const auto& row : rows) recordset->AppendValues(row);
  recordset->First();
  return recordset;
}

// A view over a recordset the test keeps.
struct LocalView {
  LocalView(const std::vector<ViewField>& fields, const std::vector<std::vector<Variant>>& rows)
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
