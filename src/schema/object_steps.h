// The patcher's steps for what hangs on the tables: a table's dependencies (views and
// procedures it lists), its check rules and triggers; all dictionary views and
// procedures; and the clean-up of triggers, views and procedures. Triggers exist only on
// Firebird and SQL Server; views and procedures are created on every dialect.
//
// The clean-up removes only what the patcher owns (patcher_owned_objects.h): objects it
// recorded as its own when it created them, and dictionary triggers the run must not
// keep. Other applications' objects in the same database and the broker's own are left
// alone. Views are dropped on Firebird and PostgreSQL (where a view must go before the
// columns it reads can change), procedures on Firebird only.
#pragma once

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

  void CreateTrigger(TDatabasePatcher& patcher, const std::string& table,
                     const TdicTriggerDef& trigger);
  void CreateView(TDatabasePatcher& patcher, const TdicSimpleDef& view);
  void CreateViewsNamed(TDatabasePatcher& patcher, const std::string& name);
  void CreateProcedure(TDatabasePatcher& patcher, const TdicSimpleDef& procedure);
  void CreateProceduresNamed(TDatabasePatcher& patcher, const std::string& name);
  // The view's DDL as the script engine builds it from the dictionary text.
  static std::string TranslateViewSql(TDatabasePatcher& patcher, const std::string& name,
                                      const std::string& text);
};

// The statement that creates a trigger on a dialect (empty where triggers are not made).
std::string TriggerStatement(const std::string& dialect, const std::string& table,
                             const TdicTriggerDef& trigger);
// A view's DDL made to create or replace on the dialect: "CREATE OR ALTER" where the
// text does not alter already, "CREATE OR REPLACE" on PostgreSQL and Oracle.
std::string ViewStatement(const std::string& dialect, const std::string& name,
                          const std::string& sql);
// The first column of every row of a catalog query, trimmed.
std::vector<std::string> CatalogNames(TDatabasePatcher& patcher, const std::string& sql);
// Drops the names ("DROP <what> name") in passes, as long as a pass drops something; a
// pass that drops nothing while names remain raises failure. Each dropped name is
// forgotten as owned.
void DropInPasses(TDatabasePatcher& patcher, std::vector<std::string> names,
                  const std::string& what, TOwnedKind kind, const std::string& failure);
// The dialect of the patcher's connection now, in upper case.
std::string CurrentDialect(TDatabasePatcher& patcher);

// The select of a dictionary view text "CREATE VIEW name (fields) AS select", upper case.
std::string ViewBody(const std::string& text);

}  // namespace qel
