// A table's checks: named sets of rules in the script language ("select #CHECK(value,
// condition, message) from ... ;", one rule per ";") that must hold when rows are
// deleted, inserted or updated. Each check becomes a trigger definition of the table:
// on Firebird one that raises a named exception, on SQL Server one that raises an error
// and rolls back, on PostgreSQL a trigger function that raises the rule's message. The patcher then creates those triggers like the dictionary's own.
#pragma once

#include <string>
#include <vector>

#include "db/db_interfaces.h"
#include "schema/dictionary.h"

namespace qel {

// One parsed rule: the query that reads the value (empty when the rule has none), the
// condition that refuses the row, and the message (all in upper case).
struct TDefsCheck {
  std::string Select;
  std::string Condition;
  std::string Message;
};

// The rules of a check text; a ";" inside a quoted text does not end a rule, and a last
// rule without its ";" still counts.
std::vector<TDefsCheck> ParseChecks(IqelConnection* connection, const std::string& text);
// One rule through the script engine of the connection; a failure is an Exception that
// starts "Erro codificando #check :".
TDefsCheck ParseCheckRule(IqelConnection* connection, const std::string& piece);
// The names that follow a ":" in the texts, sorted, each once.
std::vector<std::string> ConditionVariables(const std::vector<std::string>& texts);

// The trigger of one check on Firebird (PreScript creates its exception) and on SQL
// Server.
TdicTriggerDef FirebirdCheckTrigger(const std::string& table, const TdicCheckDef& check,
                                    const std::vector<TDefsCheck>& rules);
// On PostgreSQL: the body of a plpgsql trigger function that raises the rule's message.
TdicTriggerDef PostgresCheckTrigger(const TdicCheckDef& check, const std::vector<TDefsCheck>& rules);
TdicTriggerDef SqlServerCheckTrigger(const TdicCheckDef& check,
                                     const std::vector<TDefsCheck>& rules);

// Whether the dialect (upper case) has a check generator.
bool CheckRulesSupported(const std::string& dialect);

class TCheckGenerator {
 public:
  explicit TCheckGenerator(IqelConnection* connection) : connection_(connection) {}
  // Adds one trigger per check of the current table of tables and stores the table back
  // (a table without checks stays as it is).
  void Generate(const std::string& table, TdicTablesDef& tables);

 private:
  IqelConnection* connection_;
};

}  // namespace qel
