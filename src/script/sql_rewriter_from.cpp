// FROM clauses: table references, table functions and derived tables, and where row
// filters go.
//
// Row filters: a table that is always present in the result gets its conditions in the
// WHERE of its select; the optional side of a left or right join gets them in that join's
// ON; the sides of a full join, which are each optional and preserved at once, are read
// through a filtered derived table. A statement can therefore not shed a filter by the way
// it joins its tables. An UPDATE or DELETE gets its table's conditions in its WHERE, so it
// reaches only the rows its caller may read, and the selects inside it are filtered like
// any other.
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

void TSqlRewriter::CheckAfterFromList() const {
  if (AtSelectEnd(p_) || IsKw(kWhere) || IsKw(kGroup) || IsKw(kHaving) || IsKw(kWith)) return;
  static constexpr std::array<std::string_view, 9> kClauses = {
      "order", "plan", "rows", "for", "limit", "offset", "fetch", "window", "option"};
  if (std::any_of(kClauses.begin(), kClauses.end(), [&](std::string_view w) { return Is(w); }))
    return;
  Fail("Keywords expected:where,group,having,order,union but " + TextAt(p_) + " found.");
}

void TSqlRewriter::CheckTrailingClauses() {
  int depth = 0;
  for (size_t i = p_; !AtEnd(i); ++i) {
    if (Is(i, "(")) {
      ++depth;
    } else if (Is(i, ")")) {
      if (--depth < 0) return;
    } else if (depth == 0 && (Is(i, ";") || Is(i, "union"))) {
      return;
    } else if (IsKw(i, kSelect) || IsKw(i, kJoin) || IsKw(i, kFrom)) {
      p_ = i;
      Fail("Keywords expected:; but " + TextAt(i) + " found.");
    }
  }
}

bool TSqlRewriter::NamesNoTable(size_t from) const {
  const bool rewritten_dialect = opt_[37] || opt_[25] || opt_[36];
  if (!rewritten_dialect || !IsKw(from, kFrom) || !IsIdent(from + 1) || !Is(from + 1, "dual")) return false;
  const size_t after = from + 2;
  return AtSelectEnd(after) || IsKw(after, kWhere) || IsKw(after, kGroup) || IsKw(after, kHaving) ||
         Is(after, "order");
}

void TSqlRewriter::WriteNoTableFrom() {
  p_ += 2;
  if (opt_[37]) Emit("from RDB$DATABASE");
}

bool TSqlRewriter::CanBeAlias(size_t i) const {
  if (!IsIdent(i)) return false;
  static constexpr std::array<std::string_view, 14> kNotAliases = {
      "order", "union",   "set",   "as",     "plan",  "rows",   "limit",
      "offset", "fetch", "natural", "cross", "values", "using", "window"};
  return std::none_of(kNotAliases.begin(), kNotAliases.end(),
                      [&](std::string_view w) { return Is(i, w); });
}

TableRef& TSqlRewriter::RegisterPlainTable(Scope& scope) {
  if (!IsIdent(p_)) Fail("Identifier or constant expected but '" + TextAt(p_) + "' found");
  TableRef table;
  table.written = TextAt(p_);
  table.name = SubstitutedName(table.written);
  size_t at = p_ + 1;
  if (Is(at, "as")) ++at;
  if (CanBeAlias(at)) {
    table.alias = TextAt(at);
    ++at;
  } else {
    table.alias = table.written;
  }
  p_ = at;
  table.internal = IsInternalTable(table.name);
  table_names_.insert(table.name);
  scope.tables.push_back(std::move(table));
  return scope.tables.back();
}

void TSqlRewriter::WriteTableText(const TableRef& table, size_t at) {
  std::string text = table.name;
  size_t i = at + 1;
  if (Is(i, "as")) {
    text += " " + TextAt(i);
    ++i;
  }
  if (table.alias != table.written || i > at + 1) {
    text += " " + table.alias;
  } else if (table.name != table.written) {
    text += " " + table.written;
  }
  Emit(text);
}

std::vector<int> TSqlRewriter::ParseTableRef(Scope& scope, bool registering) {
  if (Is("(") && IsKw(p_ + 1, kSelect)) {
    const size_t at = p_;
    std::vector<std::string> columns;
    // A derived table's columns are read once; later readings without output skip it,
    // so nested derived tables cost no more than their text.
    const auto known = derived_columns_.find(at);
    if (!emit_ && known != derived_columns_.end()) {
      columns = known->second.first;
      p_ = known->second.second;
    } else {
      Copy();
      columns = ParseSelectStatement(scope.parent, scope.level + 1);
      Expect(")");
      Copy();
      derived_columns_[at] = {columns, p_};
    }
    std::string alias;
    if (Is("as")) Copy();
    if (CanBeAlias(p_)) {
      alias = TextAt(p_);
      Copy();
    } else {
      auto& name = local_names_[at];
      if (name.empty()) name = "LOCAL_" + std::to_string(local_counter_++);
      alias = name;
      Emit(alias);
    }
    AddDerivedTable(scope, registering, "(subquery)", alias, std::move(columns), false);
    return {};
  }
  if (Is("(")) {
    Copy();
    std::vector<int> inner = ParseFromList(scope, registering);
    Expect(")");
    Copy();
    return inner;
  }
  if (IsIdent(p_) && Is(p_ + 1, "(")) return ParseTableFunction(scope, registering);
  const size_t at = p_;
  if (registering) {
    TableRef& table = RegisterPlainTable(scope);
    const auto cte = cte_columns_.find(Lower(table.written));
    if (cte != cte_columns_.end()) {
      table_names_.erase(table.name);
      table.derived = true;
      table.columns = cte->second;
    } else if (!table.internal && filters_on_) {
      table.conditions = FilterConditions(table);
    }
    return {};
  }
  const int index = static_cast<int>(scope.next_ref++);
  TableRef& table = scope.tables.at(static_cast<size_t>(index));
  RegisterPlainTableSkip();
  table.out_start = Mark();
  WriteTableText(table, at);
  table.out_end = Mark();
  return {index};
}

// A function's rows ("generate_series(1, 3) g(n)", a selectable procedure's): no table of
// the database, so no row filter and no metadata; its columns are those the alias lists,
// else unknown: the alias (a function of one column answers under that name) and any bare
// name no other table has, written as it is.
std::vector<int> TSqlRewriter::ParseTableFunction(Scope& scope, bool registering) {
  const std::string name = TextAt(p_);
  Copy();
  CopyBalanced();
  std::string alias = name;
  if (Is("as")) Copy();
  std::vector<std::string> columns;
  if (CanBeAlias(p_)) {
    alias = TextAt(p_);
    Copy();
    if (Is("(")) {
      Copy();
      while (!AtEnd() && !Is(")")) {
        if (IsIdent(p_)) columns.push_back(TextAt(p_));
        Copy();
      }
      Expect(")");
      Copy();
    }
  }
  const bool open_columns = columns.empty();
  if (open_columns) columns.push_back(alias);
  AddDerivedTable(scope, registering, "(function)", alias, std::move(columns), open_columns);
  return {};
}

// Registers a table that is no table of the database; the writing pass only counts it.
void TSqlRewriter::AddDerivedTable(Scope& scope, bool registering, const char* name,
                                   const std::string& alias, std::vector<std::string> columns,
                                   bool open_columns) {
  if (!registering) {
    ++scope.next_ref;
    return;
  }
  TableRef table;
  table.derived = true;
  table.open_columns = open_columns;
  table.name = name;
  table.alias = alias;
  table.columns = std::move(columns);
  scope.tables.push_back(std::move(table));
}

std::string TSqlRewriter::FilterConditions(const TableRef& table, std::vector<std::string>* names) {
  const TFilters& filters = *params_.filters;
  auto fields = GetTableFields(table.name, params_.table_fields);
  std::vector<std::string> conditions;
  for (int32_t i = 0; i < filters.Count(); ++i) {
    const TFilterItem& item = filters.Item(i);
    if (item.server) continue;
    if (!filters.AppliesToTable(i, table.written) && !filters.AppliesToTable(i, table.name))
      continue;
    if (std::any_of(params_.names.begin(), params_.names.end(),
                    [&](const std::string& n) { return AnsiSameText(n, item.name); })) {
      continue;
    }
    TFilteredTable* fitted = FittedTable(table.name);
    if (!fields->Find(item.name)) {
      // Another program may have given the table the column since the broker learnt its
      // fields: a filter must not miss it, so the database is asked (once a translation).
      if (!tables_read_now_.insert(AnsiUpperCase(table.name)).second) continue;
      fields = GetTableFieldsNow(table.name, params_.table_fields);
      if (!fields->Find(item.name)) continue;
    }
    std::string condition = filters.ConditionFor(i, table.alias);
    CheckFilterCondition(condition);
    conditions.push_back(std::move(condition));
    if (fitted != nullptr) fitted->columns.push_back(item.name);
    if (names != nullptr) names->push_back(item.name);
  }
  return Join(conditions);
}

TFilteredTable* TSqlRewriter::FittedTable(const std::string& table) {
  std::vector<TFilteredTable>* fitted = params_.filter_tables;
  if (fitted == nullptr) return nullptr;
  for (TFilteredTable& known : *fitted) {
    if (known.table == table) return &known;
  }
  return &fitted->emplace_back(TFilteredTable{table, {}});
}

std::string TSqlRewriter::ConditionsOf(const Scope& scope, const std::vector<int>& indices) const {
  std::vector<std::string> parts;
  for (int index : indices) {
    const std::string& conditions = scope.tables[static_cast<size_t>(index)].conditions;
    if (!conditions.empty()) parts.push_back(conditions);
  }
  return Join(parts);
}

void TSqlRewriter::WrapInFilteredSelect(Scope& scope, std::vector<int> indices) {
  if (!emit_) return;
  std::sort(indices.begin(), indices.end(), [&](int a, int b) {
    return scope.tables[static_cast<size_t>(a)].out_start >
           scope.tables[static_cast<size_t>(b)].out_start;
  });
  for (int index : indices) {
    TableRef& table = scope.tables[static_cast<size_t>(index)];
    if (table.conditions.empty()) continue;
    const std::string original =
        Trimmed(out_.substr(table.out_start, table.out_end - table.out_start));
    const std::string wrapped =
        "(select * from " + original + " where " + table.conditions + ") " + table.alias + " ";
    out_.replace(table.out_start, table.out_end - table.out_start, wrapped);
    const auto delta = static_cast<std::ptrdiff_t>(wrapped.size()) -
                       static_cast<std::ptrdiff_t>(table.out_end - table.out_start);
    for (TableRef& other : scope.tables) {
      if (&other != &table && other.out_start > table.out_start) {
        other.out_start = static_cast<size_t>(static_cast<std::ptrdiff_t>(other.out_start) + delta);
        other.out_end = static_cast<size_t>(static_cast<std::ptrdiff_t>(other.out_end) + delta);
      }
    }
    table.out_end = table.out_start + wrapped.size();
  }
}

std::vector<int> TSqlRewriter::ParseFromList(Scope& scope, bool registering) {
  std::vector<int> pending = ParseTableRef(scope, registering);
  for (;;) {
    if (Is(",")) {
      if (opt_[9]) Fail("Invalid FROM clause construct: table1,table2. Use joins instead.");
      Copy();
      const std::vector<int> joined = ParseTableRef(scope, registering);
      pending.insert(pending.end(), joined.begin(), joined.end());
      continue;
    }
    if (!IsJoinStart()) break;
    const bool natural = Is("natural");
    if (natural) Copy();
    JoinKind kind = JoinKind::kInner;
    const bool cross = Is("cross");
    if (IsKw(kLeft))
      kind = JoinKind::kLeft;
    else if (IsKw(kRight))
      kind = JoinKind::kRight;
    else if (IsKw(kFull))
      kind = JoinKind::kFull;
    if (!IsKw(kJoin)) Copy();
    if (Is("outer")) Copy();
    ExpectKw(kJoin);
    Copy();
    const std::vector<int> joined = ParseTableRef(scope, registering);
    std::vector<int> on_tables;
    switch (kind) {
      case JoinKind::kInner:
        pending.insert(pending.end(), joined.begin(), joined.end());
        break;
      case JoinKind::kLeft:
        on_tables = joined;
        break;
      case JoinKind::kRight:
        on_tables = std::move(pending);
        pending = joined;
        break;
      case JoinKind::kFull: {
        std::vector<int> sides = std::move(pending);
        sides.insert(sides.end(), joined.begin(), joined.end());
        if (!registering) WrapInFilteredSelect(scope, sides);
        pending.clear();
        break;
      }
    }
    if (cross) continue;  // no condition; its tables are always present
    if (natural || Is("using")) {
      if (!natural) {
        Copy();  // using
        Expect("(");
        CopyBalanced();
      }
      // No ON to carry the optional side's filters: that side is read through a filtered
      // derived table, which keeps the column names the join matches on.
      if (!registering && !on_tables.empty()) WrapInFilteredSelect(scope, on_tables);
      continue;
    }
    ExpectKw(kOn);
    Copy();
    Emit("(");
    const bool saved = in_join_;
    in_join_ = true;
    WithScope(&scope, [&] {
      WithResolving([&] {
        ParseCondition();
        return 0;
      });
    });
    in_join_ = saved;
    const std::string filters = registering ? std::string() : ConditionsOf(scope, on_tables);
    Emit(filters.empty() ? ")" : ") AND (" + filters + ")");
  }
  return pending;
}

}  // namespace qel::sqlc
