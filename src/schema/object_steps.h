// The patcher's steps for what hangs on the tables: a table's dependencies (views and
// procedures it lists), its check rules and triggers; all dictionary views and
// procedures; and the clean-up of triggers, views and procedures. Triggers exist only on
// Firebird and SQL Server; views and procedures are created on every dialect.
//
// The clean-up removes only what the patcher owns (patcher_owned_objects.h): objects it
// recorded as its own when it created them, and objects the dictionary names (a trigger
// the run does not keep; views and procedures before a restructure, made again after
// it). Other applications' objects in the same database and the broker's own are left
// alone. Views are dropped on Firebird and PostgreSQL (where a view must go before the
// columns it reads can change), procedures on Firebird only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "schema/dictionary.h"
#include "schema/patcher_owned_objects.h"
#include "schema/patcher_steps.h"

namespace qel {

class TPatcherObjectSteps : public TNoTableSteps {
 public:
  void CreateTableDependencies(TDatabasePatcher& patcher, const std::string& table) override;
  bool DropStaleTriggers(TDatabasePatcher& patcher, bool last) override;
  bool DropAllProcedures(TDatabasePatcher& patcher, bool last) override;
  bool DropAllViews(TDatabasePatcher& patcher, bool last) override;
  void CreateViews(TDatabasePatcher& patcher) override;
  void CreateProcedures(TDatabasePatcher& patcher) override;
  // The materialized views' target tables and triggers, added to the run's dictionary.
  void CreateMaterializedViews(TDatabasePatcher& patcher, const std::string& filter) override;

  void CreateTrigger(TDatabasePatcher& patcher, const std::string& table,
                     const TdicTriggerDef& trigger);
  void CreateView(TDatabasePatcher& patcher, const TdicSimpleDef& view);
  void CreateViewsNamed(TDatabasePatcher& patcher, const std::string& name);
  void CreateProcedure(TDatabasePatcher& patcher, const TdicSimpleDef& procedure);
  void CreateProceduresNamed(TDatabasePatcher& patcher, const std::string& name);
  // The view's DDL as the script engine builds it from the dictionary text.
  static std::string TranslateViewSql(TDatabasePatcher& patcher, const std::string& name,
                                      const std::string& text);
  // The views that read a view (the readers of a reader first), each with the statement
  // that makes it; raises, naming it, for one the dictionary does not describe.
  static std::vector<std::pair<std::string, std::string>> Readers(TDatabasePatcher& patcher,
                                                                  const std::string& name);
};

// The statement that creates a trigger on a dialect (empty where triggers are not made).
std::string TriggerStatement(const std::string& dialect, const std::string& table,
                             const TdicTriggerDef& trigger);
// On PostgreSQL a trigger is a plpgsql function "<name>_fn" holding the body and the
// trigger that runs it, made again when it exists.
constexpr const char* kPostgresBodyQuote = "$qel$";
void CreatePostgresTrigger(TDatabasePatcher& patcher, const std::string& table,
                           const TdicTriggerDef& trigger);
// A view's DDL made to create or replace on the dialect: "CREATE OR ALTER" where the
// text does not alter already, "CREATE OR REPLACE" on PostgreSQL and Oracle.
std::string ViewStatement(const std::string& dialect, const std::string& name,
                          const std::string& sql);
// What one clean-up drops: the names the catalog query lists (none without a query) that
// the patcher owns or the dictionary names, each with "DROP <what> name".
struct TObjectClean {
  std::string catalog;
  std::string what;
  TOwnedKind kind = TOwnedKind::kView;
  std::vector<std::string> named;
  std::string failure;  // said when a pass drops nothing while names remain
};
// Says the notice, lets describe fill the clean-up and drops in passes (an object another
// depends on goes once its dependant is gone). True when done; on a failure false, or
// the failure raised again when last.
bool CleanObjects(TDatabasePatcher& patcher, bool last, const std::string& notice,
                  const std::function<void(TObjectClean&)>& describe);
// Before a restructure drops the views and procedures the patcher owns: refuses, naming
// it, a view, trigger or procedure outside the dictionary that reads one of them (its drop
// would fail halfway, with the others already gone).
void RefuseForeignDependants(TDatabasePatcher& patcher);
// The dialect of the patcher's connection now, in upper case.
std::string CurrentDialect(TDatabasePatcher& patcher);

// A dictionary view text "CREATE VIEW name (fields) AS select" read as the script engine
// takes it: upper case outside literals and quoted names, comments blanked; the fields
// as declared (empty when the text declares none) and the select.
struct TViewText {
  std::string columns;
  std::string select;
};
TViewText ReadViewText(const std::string& text);
// The select of a dictionary view text.
std::string ViewBody(const std::string& text);

}  // namespace qel
