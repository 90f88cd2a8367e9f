#include "gateway/server_universe.h"

#include "contract/interface_registry.h"
#include "foundation/exception.h"
#include "gateway/http_gateway.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"
#include "recordset/variant_convert.h"

namespace qel {
namespace {

bool ByName(const TStringArray& names) {
  return names.size() > 1 || (names.size() == 1 && !names.front().empty());
}

// One parameter row for the method: on its contract when this process has it, else on
// text definitions of the names given (the broker reads them by name, or by place).
std::unique_ptr<TqelRecordset> ParameterRow(const std::string& method, const TStringArray& names,
                                            const std::vector<Variant>& values) {
  auto row = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  const bool by_name = ByName(names);
  if (QELInterfaces().InterfaceExists(method)) {
    row->SetStructure(method);
  } else {
    auto defs = std::make_unique<TQELSymbolDefs>();
    for (size_t i = 0; i < values.size(); ++i) {
      TQELSymbolDef& def = defs->AddSymbol(by_name ? names[i] : "PARAM" + std::to_string(i + 1));
      def.SetFormat('A');
      def.SetSize(0);
    }
    row->SetFieldDefs(std::move(defs));
  }
  row->Append();
  for (size_t i = 0; i < values.size(); ++i) {
    const int32_t index = by_name ? row->GetFieldIndex(names[i]) : static_cast<int32_t>(i);
    if (index < 0 || index >= row->GetFieldCount())
      throw Exception("Parameter " + (by_name ? names[i] : std::to_string(i)) + " not found in " +
                      method);
    row->StoreFieldValue(index, values[i]);
  }
  row->Post();
  row->SetName(method);
  return row;
}

}  // namespace

std::unique_ptr<TqelRecordset> TqelHTTPServerUniverse::RunMethod(const std::string& method,
                                                                 const TStringArray& names,
                                                                 const std::vector<Variant>& values) {
  if (ByName(names) && names.size() != values.size())
    throw Exception("Parameter list and names don't match");
  const std::unique_ptr<TqelRecordset> row = ParameterRow(method, names, values);
  return Call(*row);
}

std::unique_ptr<TqelRecordset> TqelHTTPServerUniverse::Call(TqelRecordset& params) {
  if (session_ == nullptr) throw Exception("The universe serves no request");
  std::unique_ptr<TqelRecordset> result = gateway_.ExecuteOwnCall(*session_, params);
  if (!result) throw Exception("No answer from " + params.GetName());
  if (result->GetError()) throw Exception(result->GetErrorMessage());
  result->First();
  return result;
}

}  // namespace qel
