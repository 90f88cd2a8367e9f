// Triggers: the dictionary's and the generated ones (checks, materialized views) are made
// on Firebird, SQL Server and PostgreSQL (a trigger function and its trigger); the
// clean-up drops the patcher's triggers this run did not make, and dictionary triggers it
// must not keep (on PostgreSQL with their functions).
#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/database_patcher.h"
#include "schema/object_steps.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

// The event list of a trigger: no bit is delete, bit 0 insert, bit 1 update.
std::string Events(uint8_t dis, const std::string& separator) {
  std::string events;
  if ((dis & 3) == 0) events += "DELETE" + separator;
  if (dis & 1) events += "INSERT" + separator;
  if (dis & 2) events += "UPDATE" + separator;
  return events.substr(0, events.size() - separator.size());
}

bool Kept(TDatabasePatcher& patcher, const std::string& name) {
  const std::vector<std::string>& kept = patcher.KeptTriggers();
  return std::any_of(kept.begin(), kept.end(),
                     [&](const std::string& n) { return AnsiSameText(n, name); });
}

// Every trigger the dictionary's tables name (generated ones are not stored there).
std::vector<std::string> DictionaryTriggers(TDatabasePatcher& patcher) {
  TdicTablesDef& tables = patcher.Dictionary().Tables;
  std::vector<std::string> names;
  for (const std::string& table : tables.GetTableNames()) {
    tables.SetTableName(table);
    for (int32_t i = 0; i < tables.TriggerCount(); ++i) names.push_back(tables.GetTrigger(i).Name);
  }
  return names;
}

// PostgreSQL's triggers of the current schema, each as "name table"; a trigger is dropped
// on its table. The broker's own tables are left out.
constexpr const char* kPostgresTriggers =
    "select t.tgname || ' ' || c.relname from pg_trigger t join pg_class c on c.oid = t.tgrelid "
    "join pg_namespace n on n.oid = c.relnamespace where not t.tgisinternal and "
    "n.nspname = current_schema() and c.relname not like 'qelsys%'";

// Splits the "name table" rows of kPostgresTriggers into the names and their tables.
void SplitTriggerTables(std::vector<std::string>& names, std::vector<std::string>& tables) {
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t space = names[i].find(' ');
    if (space == std::string::npos) continue;
    tables[i] = names[i].substr(space + 1);
    names[i].resize(space);
  }
}

// A trigger on PostgreSQL goes with the function the patcher made for it.
void DropTrigger(TDatabasePatcher& patcher, const std::string& dialect, const std::string& name,
                 const std::string& table) {
  if (dialect != "POSTGRES") {
    patcher.ExecStatement("DROP TRIGGER " + CheckedIdentifier(name));
    return;
  }
  const std::string trigger = LowerText(CheckedIdentifier(name));
  patcher.ExecScript("drop trigger if exists " + trigger + " on " + CheckedIdentifier(table) +
                         "^drop function if exists " + trigger + "_fn()",
                     table);
}

}  // namespace

std::string TriggerStatement(const std::string& dialect, const std::string& table,
                             const TdicTriggerDef& trigger) {
  if (dialect == "FIREBIRD") {
    return "CREATE OR ALTER TRIGGER " + CheckedIdentifier(trigger.Name) + " FOR " +
           CheckedIdentifier(table) + " " + (trigger.BA == 0 ? "BEFORE" : "AFTER") + " " +
           Events(trigger.DIS, " OR ") + " AS \r\n" + trigger.Body;
  }
  if (dialect == "MSSQL") {
    return "CREATE OR ALTER TRIGGER " + CheckedIdentifier(trigger.Name) + " ON " +
           CheckedIdentifier(table) + " FOR " + Events(trigger.DIS, ",") + " AS \r\n" + trigger.Body;
  }
  return {};
}

void CreatePostgresTrigger(TDatabasePatcher& patcher, const std::string& table,
                           const TdicTriggerDef& trigger) {
  const std::string name = LowerText(CheckedIdentifier(trigger.Name));
  const std::string target = LowerText(CheckedIdentifier(table));
  const std::string function = name + "_fn";
  // The body goes to the server as one statement between the dollar quotes.
  if (trigger.Body.find(kPostgresBodyQuote) != std::string::npos) {
    throw Exception("The body of trigger " + trigger.Name + " holds " + kPostgresBodyQuote);
  }
  patcher.BeforeStatement();
  patcher.Connection()->ExecuteDDL(("create or replace function " + function +
                                    "() returns trigger language plpgsql as " + kPostgresBodyQuote +
                                    trigger.Body + kPostgresBodyQuote)
                                       .c_str());
  if (patcher.Connection()->InTransaction()) patcher.Connection()->Commit();
  patcher.ExecScript("drop trigger if exists " + name + " on " + target + "^create trigger " + name +
                         " " + (trigger.BA == 0 ? "BEFORE" : "AFTER") + " " +
                         Events(trigger.DIS, " OR ") + " on " + target +
                         " for each row execute function " + function + "()",
                     table);
}

void TPatcherObjectSteps::CreateTrigger(TDatabasePatcher& patcher, const std::string& table,
                                        const TdicTriggerDef& trigger) {
  if (trigger.Position != kGeneratedTriggerPosition) return;
  try {
    const std::string statement = TriggerStatement(patcher.Dialect(), table, trigger);
    // What makes the trigger on PostgreSQL: its function's body and its table and events.
    const std::string object = patcher.Dialect() == "POSTGRES"
        ? table + " " + std::to_string(trigger.BA) + " " + std::to_string(trigger.DIS) + " " +
              trigger.Body
        : statement;
    if (object.empty()) {
      if (!trigger.PreScript.empty()) patcher.ExecScript(trigger.PreScript, trigger.Name);
    } else {
      // The preparatory script (a check's exception, a sequence) counts with the trigger:
      // both are left be while they are in place as this text makes them.
      const std::string made =
          trigger.PreScript.empty() ? object : trigger.PreScript + "\r\n" + object;
      if (!MadeAsBefore(patcher, TOwnedKind::kTrigger, trigger.Name, made)) {
        if (!trigger.PreScript.empty()) patcher.ExecScript(trigger.PreScript, trigger.Name);
        // Recorded first: a run cut between the two still knows the trigger is its own.
        RecordOwned(patcher, TOwnedKind::kTrigger, trigger.Name);
        if (patcher.Dialect() == "POSTGRES") {
          CreatePostgresTrigger(patcher, table, trigger);
        } else {
          patcher.ExecStatement(statement);
        }
        RecordMadeText(patcher, TOwnedKind::kTrigger, trigger.Name, made);
      }
    }
  } catch (const Exception& e) {
    throw Exception(e.Message() + ":" + trigger.Body, e.ClassName());
  }
  std::vector<std::string>& kept = patcher.KeptTriggers();
  if (!Kept(patcher, trigger.Name)) {
    kept.insert(std::upper_bound(kept.begin(), kept.end(), trigger.Name,
                                 [](const std::string& a, const std::string& b) {
                                   return AnsiCompareText(a, b) < 0;
                                 }),
                trigger.Name);
  }
}

bool TPatcherObjectSteps::DropStaleTriggers(TDatabasePatcher& patcher, bool last) {
  try {
    patcher.Notify("", patcher.KeptTriggers().empty() ? "Apagando todas as triggers..."
                                                      : Ansi("Apagando triggers não utilizadas..."));
    const std::string dialect = CurrentDialect(patcher);
    std::string sql;
    if (dialect == "FIREBIRD") {
      sql = "SELECT A.RDB$TRIGGER_NAME FROM RDB$TRIGGERS A WHERE (A.RDB$SYSTEM_FLAG <> 1 or "
            "A.RDB$SYSTEM_FLAG IS NULL) and (A.RDB$RELATION_NAME IS NULL or "
            "A.RDB$RELATION_NAME NOT STARTING WITH 'QELSYS')";
    } else if (dialect == "MSSQL") {
      sql = "SELECT o.NAME FROM sysobjects o WHERE o.XTYPE = 'TR' and not exists(select * from "
            "sysobjects t where t.id = o.parent_obj and t.name like 'qelsys%')";
    } else if (dialect == "POSTGRES") {
      sql = kPostgresTriggers;
    } else {
      return true;
    }
    const std::vector<std::string> owned = OwnedNames(patcher, TOwnedKind::kTrigger);
    const std::vector<std::string> named = DictionaryTriggers(patcher);
    std::vector<std::string> existing = CatalogNames(patcher, sql);
    std::vector<std::string> tables(existing.size());
    if (dialect == "POSTGRES") SplitTriggerTables(existing, tables);
    for (size_t i = 0; i < existing.size(); ++i) {
      const std::string& name = existing[i];
      if (Kept(patcher, name) || IsBrokerObject(name)) continue;
      if (!IsOwned(owned, name) && !IsOwned(named, name)) continue;
      DropTrigger(patcher, dialect, name, tables[i]);
      ForgetOwned(patcher, TOwnedKind::kTrigger, name);
    }
    // Records of triggers that are gone (a run cut before it made them).
    for (const std::string& name : owned) {
      if (!Kept(patcher, name) && !IsOwned(existing, name)) ForgetOwned(patcher, TOwnedKind::kTrigger, name);
    }
    return true;
  } catch (const std::exception&) {
    if (last) throw;
    return false;
  }
}

}  // namespace qel
