// The record of the objects the patcher made, kept in its activity table.
#include "schema/patcher_owned_objects.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

bool IdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IdentifierPart(char c) { return IdentifierStart(c) || (c >= '0' && c <= '9') || c == '$'; }

}  // namespace

bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 63 || !IdentifierStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), IdentifierPart);
}

const std::string& CheckedIdentifier(const std::string& name) {
  if (!IsPlainIdentifier(name)) {
    throw EqelObjectNameError(Ansi("Nome de objeto inválido para o banco: \"") + name + "\"");
  }
  return name;
}

bool IsBrokerObject(const std::string& name) { return AnsiStartsText(name, "qelsys"); }

void RecordOwned(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name) {
  patcher.SetActivity(name, static_cast<int32_t>(kind), false, "");
}

void ForgetOwned(TDatabasePatcher& patcher, TOwnedKind kind, const std::string& name) {
  patcher.SetActivity(name, static_cast<int32_t>(kind), true, "");
}

std::vector<std::string> OwnedNames(TDatabasePatcher& patcher, TOwnedKind kind) {
  IqelConnection* connection = patcher.Connection();
  const bool started = !connection->InTransaction();
  if (started) connection->StartTransaction();
  std::vector<std::string> names;
  try {
    ComPtr<IqelQuery> query = patcher.NewQuery();
    query->SetSQL("select tablename from qelsys_activity where code=:cd");
    query->Prepare();
    ComPtr<IqelParams> params;
    query->GetParams(params.Receive());
    SetParam(params.Get(), 0, TFieldType::kInteger, VarData(static_cast<int32_t>(kind)));
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    for (; !query->Eof(); query->MoveBy(1)) names.push_back(TrimText(ColumnText(fields.Get(), 0)));
    query->Close();
  } catch (...) {
    if (started && connection->InTransaction()) connection->Rollback();
    throw;
  }
  if (started) connection->Commit();
  return names;
}

bool IsOwned(const std::vector<std::string>& owned, const std::string& name) {
  return std::any_of(owned.begin(), owned.end(),
                     [&](const std::string& n) { return AnsiSameText(n, name); });
}

}  // namespace qel
