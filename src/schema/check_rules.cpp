// Check rules turned into trigger definitions, per dialect.
#include "schema/check_rules.h"

#include <algorithm>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "script/script_engine.h"
#include "schema/patcher_helpers.h"
#include "schema/sql_text.h"

namespace qel {
namespace {

constexpr const char* kCrLf = "\r\n";

// The search goes on after the inserted text, so a replacement that contains the searched text,
// such as ' to '', isn't replaced again. The searched text must not be empty, or the loop wouldn't
// end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A message inside a single-quoted SQL text.
std::string Quoted(const std::string& message) { return ReplaceAll(message, "'", "''"); }

std::string EventName(uint8_t dis) {
  switch (dis) {
    case 0: return "DELETE";
    case 1: return "INSERT";
    case 2: return "UPDATE";
    default: return "INSERT OR UPDATE";
  }
}

bool StartsWithSelect(const std::string& sql) {
  return AnsiStartsText(TrimText(sql), "SELECT");
}

// Binary search keeps the list sorted and free of duplicates, which holds only while names enter
// through here. Declarations built from it come out in byte order, not in the order of the rules.
void AddSorted(std::vector<std::string>& names, const std::string& name) {
  const auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() || *at != name) names.insert(at, name);
}

// ---- SQL Server ----

std::string SqlServerText(const std::string& text) {
  // The row prefixes have to be replaced before the bare colon, or they would become @OLD and
  // @NEW. ":NEW.QTD < :MIN" ends as "inserted.QTD < @MIN".
  return ReplaceAll(ReplaceAll(ReplaceAll(text, ":OLD", "deleted"), ":NEW", "inserted"), ":", "@");
}

// Reads the rule's value into the variable and joins the trigger's row tables.
std::string SqlServerSelect(std::string s, const std::string& variable, bool uses_new,
                            bool uses_old) {
  // Keywords are matched in upper case, so the caller must raise the case first. With variable Q
  // and only new rows used, "SELECT QTD AS Q FROM STOCK WHERE ID=inserted.ID" becomes "SELECT
  // @Q=QTD FROM STOCK , INSERTED  WHERE ID=inserted.ID".
  const size_t select = s.find("SELECT");
  if (select != std::string::npos && select + 7 <= s.size()) {
    s = s.substr(0, select + 6) + " @" + variable + "=" + s.substr(select + 7);
  }
  // The alias is cut, because a select item that assigns a variable can't also carry a column
  // name. When the first AS comes after FROM, it is left alone.
  const size_t alias = s.find(" AS ");
  const size_t from = s.find("FROM");
  if (alias != std::string::npos && from != std::string::npos && alias < from) {
    s = s.substr(0, alias + 1) + s.substr(from);
  }
  const std::string tables = uses_new && uses_old ? ", INSERTED , DELETED "
                             : uses_new           ? ", INSERTED "
                                                  : ", DELETED ";
  const size_t where = s.find("WHERE");
  const size_t join = s.find("INNER JOIN");
  // Without a join ahead of the WHERE, the row tables close the FROM list, either at the end of
  // the text or just before the WHERE.
  if (join == std::string::npos || where == std::string::npos || join >= where) {
    if (where == std::string::npos) return s + " " + tables;
    const size_t blank_where = s.find(" WHERE ");
    return s.substr(0, where) + tables + s.substr(blank_where == std::string::npos ? where : blank_where);
  }
  return s.substr(0, join) + tables + s.substr(join);
}

// The rule's own value variable: the first of its condition's names that is not a row
// of the trigger (OLD, NEW); else the first such name of every rule.
std::string SqlServerValueVariable(const std::string& condition,
                                   const std::vector<std::string>& all) {
  const auto local = [](const std::string& name) {
    const std::string head = name.substr(0, 3);
    return head != "OLD" && head != "NEW";
  };
  for (const std::string& name : ConditionVariables({condition})) {
    if (local(name)) return name;
  }
  // Reached when the condition names only trigger rows or nothing; the result is empty when no
  // rule has a variable of its own.
  const auto found = std::find_if(all.begin(), all.end(), local);
  return found == all.end() ? std::string() : *found;
}

// The translator writes a dotted parameter quoted (:"NEW.QTD"); the rule's text keeps it
// as written.
std::string UnquotedParameters(std::string sql) {
  for (size_t at = sql.find(":\""); at != std::string::npos; at = sql.find(":\"", at + 1)) {
    const size_t close = sql.find('"', at + 2);
    if (close == std::string::npos) break;
    sql.erase(close, 1);
    sql.erase(at + 1, 1);
  }
  return sql;
}

// The first operand of a condition: the name the rule's value is read into.
std::string ConditionOperand(const std::string& condition) {
  // An opening parenthesis is dropped rather than ending the name, so "(:QTD < 0)" gives ":QTD"
  // with its colon kept.
  std::string operand;
  for (char c : condition) {
    if (c == ' ' || c == '<' || c == '=' || c == '>') break;
    if (c != '(') operand += c;
  }
  return operand;
}

// The arguments of a rule that is one "#CHECK(value, condition, message)" with no select:
// split at the commas outside quotes and parentheses; the message is a literal.
bool RowRule(const std::string& text, TDefsCheck& check) {
  // False means the text doesn't begin with #CHECK and has to go through the script engine; a
  // malformed #CHECK raises instead. The check is filled only on success, and its Select is left
  // untouched.
  std::string rule = TrimText(text);
  if (!AnsiStartsText(rule, "#CHECK")) return false;
  if (!rule.empty() && rule.back() == ';') rule = TrimText(rule.substr(0, rule.size() - 1));
  const size_t open = rule.find('(');
  if (open == std::string::npos || rule.back() != ')' ||
      !TrimText(rule.substr(6, open - 6)).empty()) {
    throw Exception("Erro codificando #check :\r\nError in macro #CHECK. Not enough parameters");
  }
  std::vector<std::string> arguments(1);
  int depth = 0;
  char quote = 0;
  // The bound leaves out the closing parenthesis of the macro itself. Quotes stay in the argument,
  // and a doubled quote closes and reopens the literal, so a comma inside it doesn't split.
  for (size_t at = open + 1; at + 1 < rule.size(); ++at) {
    const char c = rule[at];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      arguments.emplace_back();
      continue;
    }
    arguments.back() += c;
  }
  if (arguments.size() < 3) {
    throw Exception("Erro codificando #check :\r\nError in macro #CHECK. Not enough parameters");
  }
  std::string message = TrimText(arguments.back());
  if (message.size() >= 2 && message.front() == '\'' && message.back() == '\'') {
    // Doubled quotes are undone here because the trigger builders double them again with Quoted.
    message = ReplaceAll(message.substr(1, message.size() - 2), "''", "'");
  }
  std::string condition;
  // Everything between the first and the last argument is the condition, rejoined with the commas
  // that split it. "#CHECK(:NEW.QTY, :NEW.QTY < 0, 'Low')" leaves ":NEW.QTY < 0" once trimmed.
  for (size_t i = 1; i + 1 < arguments.size(); ++i) condition += (i > 1 ? "," : "") + arguments[i];
  check.Condition = TrimText(condition);
  check.Message = message;
  return true;
}

}  // namespace

// Collects the names that follow a colon, without the colon, sorted and unique across all the
// texts. A dot doesn't end a name: ":NEW.QTD < :MIN" gives MIN and NEW.QTD.
std::vector<std::string> ConditionVariables(const std::vector<std::string>& texts) {
  static constexpr std::string_view kEnds = "\t\n \")*+,-/;<=>";
  std::vector<std::string> names;
  for (const std::string& text : texts) {
    size_t at = text.find(':');
    while (at != std::string::npos) {
      size_t end = at + 1;
      while (end < text.size() && kEnds.find(text[end]) == std::string::npos) ++end;
      const std::string name = text.substr(at + 1, end - at - 1);
      if (!name.empty()) AddSorted(names, name);
      at = text.find(':', end);
    }
  }
  return names;
}

// Turns one rule into its select, condition and message. An empty Select tells the trigger
// builders that the condition tests the trigger's own rows and needs no query.
TDefsCheck ParseCheckRule(IqelConnection* connection, const std::string& piece) {
  ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine());
  // Shuts the engine down on every way out, exceptions included. Being declared after engine, it
  // is destroyed before that pointer lets go.
  struct TShutdown {
    TqelCustomScriptEngine& engine;
    ~TShutdown() { engine.Shutdown(); }
  } shutdown{*engine};
  engine->SetConnection(connection);
  // Every parameter stands for itself, so ":NEW.QTD" stays as the rule wrote it.
  engine->OnResolveVariable = [](TqelCustomScriptEngine&, const std::string& name, bool& found,
                                 int32_t& field_kind, Variant& value) {
    found = true;
    field_kind = 1;
    value = Variant(":" + name);
  };
  std::string sql, rule, message;
  std::vector<std::string> dropped, created;
  // Later searches for SELECT, :OLD and :NEW are case-sensitive, so the rule is raised to upper
  // case here while quoted messages keep their own.
  const std::string text = UpperOutsideQuotes(piece);
  TDefsCheck check;
  // A rule on the row's own values reads nothing: "#CHECK(:NEW.QTY, :NEW.QTY < 0, 'message');".
  if (RowRule(text, check)) return check;
  engine->BuildCheckSql(sql, rule, dropped, created, text, message);
  if (StartsWithSelect(sql)) check.Select = UnquotedParameters(TrimText(sql));
  check.Condition = TrimText(rule);
  check.Message = message;
  return check;
}

// Splits at semicolons outside single quotes and hands each piece on with its semicolon. The last
// rule may lack one, and blank text after it adds nothing.
std::vector<TDefsCheck> ParseChecks(IqelConnection* connection, const std::string& text) {
  std::vector<TDefsCheck> rules;
  size_t start = 0;
  while (start < text.size()) {
    if (TrimText(text.substr(start)).empty()) break;
    size_t end = start;
    bool quoted = false;
    while (end < text.size() && (quoted || text[end] != ';')) {
      if (text[end] == '\'') quoted = !quoted;
      ++end;
    }
    const size_t next = end < text.size() ? end + 1 : end;
    rules.push_back(ParseCheckRule(connection, text.substr(start, next - start)));
    start = next;
  }
  return rules;
}

TdicTriggerDef FirebirdCheckTrigger(const std::string& table, const TdicCheckDef& check,
                                    const std::vector<TDefsCheck>& rules) {
  const std::string event = EventName(check.DIS);
  const std::string exception_name = table + "_" + ReplaceAll(event, " ", "_");
  std::vector<std::string> variables;
  std::string text;
  for (const TDefsCheck& rule : rules) {
    const std::string condition = ReplaceAll(ReplaceAll(rule.Condition, ":OLD", "OLD"), ":NEW", "NEW");
    const std::string operand = ConditionOperand(condition);
    AddSorted(variables, operand);
    if (!rule.Select.empty()) {
      std::string select = ReplaceAll(ReplaceAll(rule.Select, ":OLD", "OLD"), ":NEW", "NEW");
      // Keeps INTO from running into the last word of the select. The unsigned cast stops bytes
      // above 127 from counting as negative, and so as blanks.
      if (static_cast<unsigned char>(select.back()) > ' ') select += ' ';
      // The loop has no block of its own: DO governs the one statement after it, so the IF has to
      // follow directly.
      text += "FOR " + select + "INTO " + operand + " DO " + kCrLf;
    }
    text += "   IF(" + condition + ") THEN " + kCrLf;
    text += "      EXCEPTION " + exception_name + " ( ' " + Quoted(rule.Message) + "');" + kCrLf + kCrLf;
  }
  std::string declarations;
  for (const std::string& variable : variables) {
    // OLD and NEW columns are supplied by the trigger, so they get no declaration.
    if (variable.find("OLD") != std::string::npos || variable.find("NEW") != std::string::npos) continue;
    std::string name = ReplaceAll(variable, ":", "");
    declarations += "DECLARE VARIABLE " + TrimText(name) + " INTEGER; " + kCrLf;
  }
  TdicTriggerDef trigger;
  trigger.Name = check.Name;
  trigger.BA = check.BA;
  trigger.DIS = check.DIS;
  trigger.Position = kGeneratedTriggerPosition;
  trigger.Body = declarations + "BEGIN " + kCrLf + text + "END";
  // The body raises this exception by name, so this script has to run before the trigger is
  // created.
  trigger.PreScript = "CREATE OR ALTER EXCEPTION " + exception_name + " '" +
                      Quoted("BLOQUEADO " + event + " NA " + table) + "'";
  return trigger;
}

TdicTriggerDef PostgresCheckTrigger(const TdicCheckDef& check, const std::vector<TDefsCheck>& rules) {
  std::vector<std::string> variables;
  std::string text;
  for (const TDefsCheck& rule : rules) {
    std::string condition = ReplaceAll(ReplaceAll(rule.Condition, ":OLD", "OLD"), ":NEW", "NEW");
    const std::string operand = ConditionOperand(condition);
    const bool row_value = operand.find("OLD") != std::string::npos ||
                           operand.find("NEW") != std::string::npos;
    if (!row_value && !operand.empty()) AddSorted(variables, operand);
    condition = ReplaceAll(condition, ":" + operand, operand);
    // The message goes as an argument of the format: a "%" in it stays as written.
    const std::string raise = "RAISE EXCEPTION '%', '" + Quoted(rule.Message) + "';";
    if (!rule.Select.empty()) {
      const std::string select = ReplaceAll(ReplaceAll(rule.Select, ":OLD", "OLD"), ":NEW", "NEW");
      // Each row of the select is loaded into the variable and tested in turn; a select with no
      // rows raises nothing.
      text += "   FOR " + operand + " IN " + select + " LOOP" + kCrLf;
      text += "      IF (" + condition + ") THEN " + raise + " END IF;" + kCrLf;
      text += std::string("   END LOOP;") + kCrLf;
      continue;
    }
    text += "   IF (" + condition + ") THEN " + raise + " END IF;" + kCrLf;
  }
  // The rule's value variable usually has the name of the column it reads.
  std::string declarations = std::string("#variable_conflict use_column") + kCrLf;
  if (!variables.empty()) declarations += std::string("DECLARE") + kCrLf;
  for (const std::string& variable : variables) declarations += "   " + variable + " INTEGER;" + kCrLf;
  // A row trigger that runs before the change must return a row: NULL would cancel the change, and
  // a delete has only OLD. After the change the result is ignored, so NULL will do. With BA 0, DIS
  // 0 gives OLD, and DIS 1, 2 or 3 gives NEW.
  const std::string result = check.BA != 0 ? "NULL" : (check.DIS & 3) == 0 ? "OLD" : "NEW";
  TdicTriggerDef trigger;
  trigger.Name = check.Name;
  trigger.BA = check.BA;
  trigger.DIS = check.DIS;
  trigger.Position = kGeneratedTriggerPosition;
  trigger.Body = declarations + "BEGIN" + kCrLf + text + "   RETURN " + result + ";" + kCrLf + "END";
  return trigger;
}

TdicTriggerDef SqlServerCheckTrigger(const TdicCheckDef& check,
                                     const std::vector<TDefsCheck>& rules) {
  // SQL Server has no BEFORE triggers, so BA 0 is refused before anything is built.
  if (check.BA == 0) {
    throw Exception(Ansi("Não é possível utilizar a opção de BEFORE no #check utilizando MSSQL"));
  }
  std::vector<std::string> conditions;
  for (const TDefsCheck& rule : rules) conditions.push_back(rule.Condition);
  const std::vector<std::string> variables = ConditionVariables(conditions);
  std::string declarations;
  for (const std::string& name : variables) {
    const std::string head = name.substr(0, 3);
    if (head == "OLD" || head == "NEW") continue;
    declarations += "   declare @" + name + " INTEGER;" + kCrLf;
  }
  std::string text;
  for (const TDefsCheck& rule : rules) {
    const std::string message = "'" + Quoted(rule.Message) + "'";
    if (!rule.Select.empty()) {
      const bool uses_new = rule.Select.find(":NEW") != std::string::npos;
      const bool uses_old = rule.Select.find(":OLD") != std::string::npos;
      const std::string variable = SqlServerValueVariable(rule.Condition, variables);
      text += "   " +
              SqlServerSelect(SqlServerText(UpperOutsideQuotes(rule.Select)), variable, uses_new, uses_old) +
              kCrLf;
      text += "    IF(" + SqlServerText(rule.Condition) + ") " + kCrLf;
      text += std::string("    BEGIN") + kCrLf;
      text += "         RAISERROR (" + message + ",16,1);" + kCrLf + kCrLf;
      // RAISERROR at severity 16 reports the error but undoes nothing, so the rollback is what
      // refuses the change.
      text += std::string("         ROLLBACK;") + kCrLf;
      text += std::string("    END") + kCrLf + kCrLf;
      continue;
    }
    const bool old_rows = rule.Condition.find(":OLD") != std::string::npos;
    // The trigger fires once per statement and its row tables can hold many rows, so a single row
    // that meets the condition refuses the whole statement.
    text += std::string("       IF( exists( select * from ") + (old_rows ? "deleted" : "inserted") +
            " where " + SqlServerText(rule.Condition) + ")) " + kCrLf;
    text += std::string("       BEGIN ") + kCrLf;
    text += "          RAISERROR (" + message + ",16,1);" + kCrLf + kCrLf;
    text += std::string("          ROLLBACK; ") + kCrLf;
    text += std::string("       END ") + kCrLf;
  }
  // The trigger fires even for an insert that adds no rows; returning at once then skips the
  // rules. Only DIS 1 gets this guard.
  const std::string start = EventName(check.DIS) == "INSERT"
                                ? std::string(kCrLf) + "   if not exists(select * from inserted) return " + kCrLf
                                : std::string();
  TdicTriggerDef trigger;
  trigger.Name = check.Name;
  trigger.BA = check.BA;
  trigger.DIS = check.DIS;
  trigger.Position = kGeneratedTriggerPosition;
  trigger.Body = declarations + "BEGIN " + kCrLf + start + text + "END";
  return trigger;
}

bool CheckRulesSupported(const std::string& dialect) {
  return dialect == "FIREBIRD" || dialect == "FIREBIRD21" || dialect == "MSSQL" ||
         dialect == "POSTGRES";
}

void TCheckGenerator::Generate(const std::string& table, TdicTablesDef& tables) {
  const std::string dialect =
      AnsiUpperCase(ReadText([&](IqelString** r) { connection_->GetDialect(r); }));
  // All the work is done on this copy and written back once at the end, so a rule that fails to
  // parse raises before the table is updated.
  TdicTableDef definition = tables.GetTableDef();
  // Tested before the dialect, so a table without checks passes on an unsupported driver too.
  if (definition.Checks.empty()) return;
  if (!CheckRulesSupported(dialect)) throw Exception("Driver not supported creating materialized views");
  for (const TdicCheckDef& check : definition.Checks) {
    const std::vector<TDefsCheck> rules = ParseChecks(connection_, check.Body);
    TdicTriggerDef trigger = dialect == "MSSQL"      ? SqlServerCheckTrigger(check, rules)
                             : dialect == "POSTGRES" ? PostgresCheckTrigger(check, rules)
                                                     : FirebirdCheckTrigger(table, check, rules);
    // A check generated again replaces its earlier trigger.
    std::erase_if(definition.Triggers,
                  [&](const TdicTriggerDef& t) { return AnsiSameText(t.Name, trigger.Name); });
    definition.Triggers.push_back(std::move(trigger));
  }
  tables.UpdateTable(definition);
}

}  // namespace qel
