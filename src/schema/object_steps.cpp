// A table's dependencies, checks and triggers, and what the clean-up steps share.
#include "schema/object_steps.h"

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/check_rules.h"
#include "schema/database_patcher.h"
#include "schema/materialized/matview_generator.h"
#include "schema/patcher_helpers.h"

namespace qel {

// Builds what a table needs around it and holds the drop loop that the clean-up steps share.
// CreateTableDependencies makes the listed views and procedures first, then the check rules, then
// the triggers. CleanObjects takes a description from its caller, narrows the catalog's names to
// those that may go, and drops them in passes. CurrentDialect asks the connection and returns
// upper case, so callers can compare it with plain constants.
std::string CurrentDialect(TDatabasePatcher& patcher) {
  return AnsiUpperCase(ReadText([&](IqelString** r) { patcher.Connection()->GetDialect(r); }));
}

bool CleanObjects(TDatabasePatcher& patcher, bool last, const std::string& notice,
                  const std::function<void(TObjectClean&)>& describe) {
  try {
    patcher.Notify("", notice);
    TObjectClean clean;
    describe(clean);
    if (clean.catalog.empty()) return true;
    const std::vector<std::string> owned = OwnedNames(patcher, clean.kind);
    std::vector<std::string> names;
    for (const std::string& name : CatalogNames(patcher, clean.catalog)) {
      // Being in the catalog is not enough: a name must also be owned or named by the caller, and
      // a broker object stays even then.
      if (IsBrokerObject(name) || (!IsOwned(owned, name) && !IsOwned(clean.named, name))) continue;
      names.push_back(name);
    }
    while (!names.empty()) {
      std::vector<std::string> failed;
      for (const std::string& name : names) {
        try {
          patcher.ExecStatement("DROP " + clean.what + " " + CheckedIdentifier(name));
          ForgetOwned(patcher, clean.kind, name);
        } catch (const std::exception&) {
          failed.push_back(name);
        }
      }
      // Each pass must drop at least one object, which keeps the loop finite. If view B reads view
      // A, the first pass may fail on A and drop B, and the second then drops A.
      if (failed.size() == names.size()) throw Exception(clean.failure);
      names = std::move(failed);
    }
    return true;
  } catch (const std::exception&) {
    // Before the last attempt a failure is only a false result, so the caller can try again.
    if (last) throw;
    return false;
  }
}

void TPatcherObjectSteps::CreateTableDependencies(TDatabasePatcher& patcher,
                                                  const std::string& table) {
  TdicTablesDef& tables = patcher.Dictionary().Tables;
  // Selects the table that the calls on tables below refer to.
  tables.SetTableName(table);
  if (tables.DependencyCount() > 0) {
    patcher.Notify(table, Ansi("Criando dependências"));
    for (int32_t i = 0; i < tables.DependencyCount(); ++i) {
      const std::string name = tables.GetDependency(i);
      // A dependency is just a name without its kind, so it is looked up among both views and
      // procedures.
      CreateViewsNamed(patcher, name);
      CreateProceduresNamed(patcher, name);
    }
  }
  if (!tables.GetTableDef().Checks.empty() && !CheckRulesSupported(patcher.Dialect())) {
    // The table is still evolved; its rules are not in force, and the run says so.
    patcher.ReportError(table, Ansi("Regras #check não são criadas no banco ") + patcher.Dialect(),
                        false);
  } else {
    // Also reached for a table without checks, whatever the dialect.
    TCheckGenerator(patcher.Connection()).Generate(table, tables);
  }
  if (tables.TriggerCount() == 0) return;
  patcher.Notify(table, "Criando triggers");
  for (int32_t i = 0; i < tables.TriggerCount(); ++i) CreateTrigger(patcher, table, tables.GetTrigger(i));
}

void TPatcherObjectSteps::CreateMaterializedViews(TDatabasePatcher& patcher,
                                                  const std::string& filter) {
  std::vector<std::string> targets;
  GenerateMaterializedViews(patcher, filter, targets);
}

}  // namespace qel
