// The statements around selects: WITH and its named queries, EXEC, UPDATE, DELETE and
// INSERT, each with the row filters of the table it changes.
#include <algorithm>
#include <charconv>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "foundation/hash_map.h"
#include "foundation/hash_of_string.h"
#include "script/filters.h"
#include "script/script_error.h"
#include "script/sql_rewriter.h"
#include "script/table_fields.h"

namespace qel::sqlc {

// Moves through the tokens at p_ and writes the new statement as it goes: Copy passes a token on,
// Emit writes text of its own, and a bare ++p_ drops a token. An update or delete first registers
// its table in a Scope and fetches the filters, then parses its WHERE under that scope so that
// they can be joined to it, and last turns the written condition into a write guard. ParseWith
// reads the named queries and hands over to the main statement; ParseInsert may come back to it.
void TSqlRewriter::ParseWith() {
  Copy();  // with
  if (Is("recursive")) {
    if (opt_[29])
      ++p_;
    else
      Copy();
  }
  for (;;) {
    if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
    const std::string name = Lower(View(p_));
    Copy();
    if (Is("(")) CopyBalanced();
    Expect("as");
    Copy();
    Expect("(");
    Copy();
    // Stored after the body is parsed, under the lower-cased name; a later query of the same name
    // replaces the entry.
    cte_columns_[name] = ParseSelectStatement(nullptr, 1);
    Expect(")");
    Copy();
    if (!Is(",")) break;
    Copy();
  }
  if (IsKw(kSelect))
    ParseSelectStatement(nullptr, 0);
  else if (Is("insert"))
    ParseInsert();
  else if (Is("update"))
    ParseUpdate();
  else if (Is("delete"))
    ParseDelete();
  else
    Fail("Keywords expected:select,insert,update,delete but " + TextAt(p_) + " found.");
}

// Must start on "(": from any other token it copies that one and stops. For "(a, (b))" the depth
// goes 1, 2, 1, 0.
void TSqlRewriter::CopyBalanced() {
  int depth = 0;
  do {
    if (AtEnd()) Fail("Parenthesis count mismatch");
    if (Is("(")) ++depth;
    if (Is(")")) --depth;
    Copy();
  } while (depth > 0);
}

// Collects the argument texts first, because the dialects place them differently. Arguments 1 and
// 2 of p give "exec p 1,2", "execute procedure p(1,2)" or "call p 1,2"; option 36 wins over 37.
void TSqlRewriter::ParseExec() {
  ++p_;  // exec
  if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
  const std::string procedure = TextAt(p_);
  ++p_;
  std::vector<std::string> arguments;
  const bool parenthesised = Is("(");
  if (parenthesised) ++p_;
  while (!AtEnd() && !Is(")") && !Is(";")) {
    const size_t mark = Mark();
    ParseExpression();
    arguments.push_back(Since(mark));
    // Takes the argument back out of the output, or it would stand there before the call as well
    // as in it.
    if (emit_) out_.resize(mark);
    if (!Is(",")) break;
    ++p_;
  }
  if (parenthesised) {
    Expect(")");
    ++p_;
  }
  std::string joined;
  for (size_t i = 0; i < arguments.size(); ++i) joined += (i ? "," : "") + arguments[i];
  if (opt_[36]) {
    Emit("exec " + procedure + (joined.empty() ? "" : " " + joined));
  } else if (opt_[37]) {
    Emit("execute procedure " + procedure + (joined.empty() ? "" : "(" + joined + ")"));
  } else {
    Emit("call " + procedure + (joined.empty() ? "" : " " + joined));
  }
}

// Joins filters to a clause, or writes added as the keyword of a new one. The parentheses keep an
// OR inside its own side: "a or b" with filter f becomes "(a or b) AND (f)".
void TSqlRewriter::ParseFilteredClause(Scope& scope, Keyword keyword, std::string_view added,
                                       const std::string& filters) {
  if (IsKw(keyword)) {
    Copy();
    if (!filters.empty()) Emit("(");
    WithScope(&scope, [&] { ParseCondition(); });
    if (!filters.empty()) Emit(") AND (" + filters + ")");
  } else if (!filters.empty()) {
    Emit(std::string(added) + " (" + filters + ")");
  }
}

std::string TSqlRewriter::TargetFilters(const TableRef& table) {
  if (table.internal || !filters_on_) return {};
  return FilterConditions(table);
}

std::string TSqlRewriter::ParseTargetWhere(Scope& scope, const std::string& filters) {
  if (!IsKw(kWhere)) {
    if (!filters.empty()) Emit("WHERE (" + filters + ")");
    return {};
  }
  Copy();
  if (!filters.empty()) Emit("(");
  // Marked after the "(", so the answer is the statement's own condition without the filters, as
  // the guard needs it.
  const size_t mark = Mark();
  WithScope(&scope, [&] { ParseCondition(); });
  std::string condition = Since(mark);
  if (!filters.empty()) Emit(") AND (" + filters + ")");
  return condition;
}

// For condition id = 5 and filter owner = 1 the guard counts rows with id = 5 whose owner is not 1
// or is null.
void TSqlRewriter::NoteWriteGuard(const TableRef& table, const std::string& table_text,
                                  const std::string& condition, const std::string& filters) {
  if (!emit_ || filters.empty() || params_.write_guard == nullptr) return;
  std::vector<std::string> names;
  // Called for the names; the condition text it answers is already in filters.
  FilterConditions(table, &names);
  TWriteGuard& guard = *params_.write_guard;
  // A row whose filter is false or unknown is out of reach alike.
  guard.sql = "select count(*) from " + table_text + " where " +
              (condition.empty() ? std::string() : "(" + condition + ") AND ") +
              "(case when (" + filters + ") then 0 else 1 end) = 1";
  guard.table = table.name;
  guard.filters.clear();
  for (const std::string& name : names) guard.filters += (guard.filters.empty() ? "" : ", ") + name;
}

void TSqlRewriter::ParseUpdate() {
  Scope scope;
  Copy();  // update
  const size_t table_at = p_;
  TableRef& table = RegisterPlainTable(scope);
  const std::string filters = TargetFilters(table);
  // More than one token read means the table has an alias. Then "update t x set a = 1" is written
  // as "update x set a = 1 FROM t x".
  const bool moved = opt_[35] && p_ > table_at + 1;
  std::string table_text = table.name + " " + table.alias;
  if (moved) {
    Emit(table.alias);
  } else {
    const size_t mark = Mark();
    WriteTableText(table, table_at);
    table_text = Since(mark);
  }
  Expect("set");
  Copy();
  for (;;) {
    if (!IsIdent(p_)) Fail("Field name expected");
    Copy();
    Expect("=");
    Copy();
    WithScope(&scope, [&] { ParseExpression(); });
    if (!Is(",")) break;
    Copy();
  }
  if (moved) Emit("FROM " + table.name + " " + table.alias);
  const TableRef target = table;  // the WHERE may add to the scope's tables
  // The WHERE is parsed and written while the arguments are evaluated, so the guard gets the
  // finished condition.
  NoteWriteGuard(target, table_text, ParseTargetWhere(scope, filters), filters);
}

void TSqlRewriter::ParseDelete() {
  Scope scope;
  Copy();  // delete
  ExpectKw(kFrom);
  Copy();
  const size_t table_at = p_;
  TableRef& table = RegisterPlainTable(scope);
  if (opt_[30] && p_ > table_at + 1) {
    throw Exception("Incorrect syntax near \"" + table.alias + "\".");
  }
  const std::string filters = TargetFilters(table);
  const size_t mark = Mark();
  WriteTableText(table, table_at);
  const std::string table_text = Since(mark);
  const TableRef target = table;  // the WHERE may add to the scope's tables
  NoteWriteGuard(target, table_text, ParseTargetWhere(scope, filters), filters);
}

void TSqlRewriter::ParseInsert() {
  Copy();  // insert
  Expect("into");
  Copy();
  if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
  Emit(SubstitutedName(TextAt(p_)));
  table_names_.insert(SubstitutedName(TextAt(p_)));
  ++p_;
  bool columns = false;
  if (Is("(")) {
    columns = true;
    CopyBalanced();
  }
  if (IsKw(kSelect)) {
    ParseSelectStatement(nullptr, 0);
  } else if (IsKw(kWith)) {
    ParseWith();
  } else if (columns && Is("values")) {
    // A values list is accepted after a column list; without one it ends in the exception below.
    // Each turn of the loop handles one row, as in "(1, 2), (3, 4)".
    Copy();
    for (;;) {
      Expect("(");
      Copy();
      CopyValueList();
      if (!Is(",")) break;
      Copy();
    }
  } else {
    throw Exception("Esperada expressão de Select");
  }
}

}  // namespace qel::sqlc
