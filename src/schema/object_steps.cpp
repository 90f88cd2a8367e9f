// A table's dependencies, checks and triggers, and what the clean-up steps share.
#include "schema/object_steps.h"

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/check_rules.h"
#include "schema/database_patcher.h"
#include "schema/patcher_helpers.h"

namespace qel {

std::string CurrentDialect(TDatabasePatcher& patcher) {
  return AnsiUpperCase(ReadText([&](IqelString** r) { patcher.Connection()->GetDialect(r); }));
}

std::vector<std::string> CatalogNames(TDatabasePatcher& patcher, const std::string& sql) {
  IqelConnection* connection = patcher.Connection();
  std::vector<std::string> names;
  ComPtr<IqelQuery> query = patcher.NewQuery();
  try {
    query->SetSQL(sql.c_str());
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    for (; !query->Eof(); query->MoveBy(1)) names.push_back(TrimText(ColumnText(fields.Get(), 0)));
    query->Close();
  } catch (...) {
    if (connection->InTransaction()) connection->Rollback();
    throw;
  }
  if (connection->InTransaction()) connection->Commit();
  return names;
}

void DropInPasses(TDatabasePatcher& patcher, std::vector<std::string> names,
                  const std::string& what, TOwnedKind kind, const std::string& failure) {
  while (!names.empty()) {
    std::vector<std::string> failed;
    for (const std::string& name : names) {
      try {
        patcher.ExecStatement("DROP " + what + " " + CheckedIdentifier(name));
        ForgetOwned(patcher, kind, name);
      } catch (const std::exception&) {
        failed.push_back(name);
      }
    }
    // An object another depends on goes in a later pass, once its dependant is gone.
    if (failed.size() == names.size()) throw Exception(failure);
    names = std::move(failed);
  }
}

void TPatcherObjectSteps::CreateTableDependencies(TDatabasePatcher& patcher,
                                                  const std::string& table) {
  TdicTablesDef& tables = patcher.Dictionary().Tables;
  tables.SetTableName(table);
  if (tables.DependencyCount() > 0) {
    patcher.Notify(table, Ansi("Criando dependências"));
    for (int32_t i = 0; i < tables.DependencyCount(); ++i) {
      const std::string name = tables.GetDependency(i);
      CreateViewsNamed(patcher, name);
      CreateProceduresNamed(patcher, name);
    }
  }
  if (!tables.GetTableDef().Checks.empty() && !CheckRulesSupported(patcher.Dialect())) {
    // The table is still evolved; its rules are not in force, and the run says so.
    patcher.ReportError(table, Ansi("Regras #check não são criadas no banco ") + patcher.Dialect(),
                        false);
  } else {
    TCheckGenerator(patcher.Connection()).Generate(table, tables);
  }
  if (tables.TriggerCount() == 0) return;
  patcher.Notify(table, "Criando triggers");
  for (int32_t i = 0; i < tables.TriggerCount(); ++i) CreateTrigger(patcher, table, tables.GetTrigger(i));
}

}  // namespace qel
