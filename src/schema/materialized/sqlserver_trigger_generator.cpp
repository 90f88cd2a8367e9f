/*
 * Writes the T-SQL that keeps a materialized view's target table in step with its source tables
 * and hands it to the run object as tables, triggers, views and procedures. The union parts are
 * walked in order: the fields and condition of a part are read, its select is probed, and the
 * triggers for its source tables follow. The first part fixes the column types and defines the
 * table, so it has to come before the others. Without aggregation, changed rows are merged into or
 * deleted from the target. With it, signed changes are either merged into the group's row or, in
 * transaction mode, appended as rows that a view sums and a compaction procedure folds together.
 * Most methods read members that describe the current part, so they depend on that part having
 * been read first.
 */
#include "schema/materialized/sqlserver_trigger_generator.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

constexpr const char* kDq = "\"";

// "minlp" counts as an extreme too; where SQL needs a function name, substr(0, 3) turns it into
// "min".
bool IsExtreme(const std::string& kind) { return kind == "min" || kind == "max" || kind == "minlp"; }

// The kinds "group" and "rcount" do not make a view aggregating by themselves; a view with just
// those takes the row-by-row merge path.
bool IsAggregating(const std::string& kind) {
  return kind == "sum" || kind == "minlp" || kind == "rsum" || kind == "min" || kind == "max";
}

// The comparison ignores case, so "Total" and "TOTAL" count as one item, as they do for the names
// and keywords elsewhere here.
bool Listed(const std::vector<std::string>& list, const std::string& item) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& x) { return AnsiSameText(x, item); });
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (!Listed(list, item)) list.push_back(item);
}

// The first occurrence of the table's name (with case) in the FROM text replaced.
std::string ReplaceFirst(std::string text, const std::string& table, const std::string& by) {
  // For example "orders o join items i" with "orders" replaced by "inserted" gives "inserted o
  // join items i"; the alias stays, so field expressions written with it still resolve. Without a
  // match the text comes back unchanged.
  const size_t at = text.find(table);
  if (at != std::string::npos) text.replace(at, table.size(), by);
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // The added blank flushes the last word; without it "orders o" would lose "o".
  for (const char c : line + " ") {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// The alias of the source table in the relation lines: "T a", "T as a", "... join T a on".
std::string AliasOf(const std::vector<std::string>& relations, const std::string& table) {
  for (const std::string& line : relations) {
    const std::vector<std::string> words = Words(line);
    size_t i = 0;
    // Reads a table name at the given word, an optional "as" and an optional alias, and moves i
    // past them even when the name is not the one sought, so that the search can go on with the
    // join. In "orders as o inner join items i on" the first call leaves i at 3; skipping "inner"
    // and "join" brings it to 5, where "items" yields the alias "i".
    auto table_at = [&](size_t at) -> std::string {
      if (at >= words.size()) return "";
      const std::string& name = words[at];
      size_t next = at + 1;
      if (next < words.size() && AnsiSameText(words[next], "as")) ++next;
      const bool alias = next < words.size() && !AnsiSameText(words[next], "on") &&
                         !AnsiSameText(words[next], "inner") && !AnsiSameText(words[next], "left") &&
                         !AnsiSameText(words[next], "right") && !AnsiSameText(words[next], "join");
      i = alias ? next + 1 : next;
      if (!AnsiSameText(name, table)) return "";
      return alias ? words[next] : name;
    };
    std::string found = table_at(0);
    if (!found.empty()) return found;
    for (const char* word : {"inner", "left", "right"}) {
      if (i < words.size() && AnsiSameText(words[i], word)) ++i;
    }
    if (i < words.size() && AnsiSameText(words[i], "join")) ++i;
    found = table_at(i);
    if (!found.empty()) return found;
  }
  // A table that no relation line names is taken to be referred to by its own name.
  return table;
}

// Brings expressions into one form for substring searches: "i.order_id = o.id" becomes
// "I.ORDER_ID=O.ID", which is how DeleteKeyMatch finds equalities in the ON clauses.
std::string WithoutBlanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return AnsiUpperCase(out);
}

// State of one generation for one view. The keys and the aggregation flag only accumulate, so an
// object serves a single Generate call. The field, condition and list members are overwritten for
// each part, while the target name, the columns and the sequence name last for the whole run.
class TSqlServerRun {
 public:
  explicit TSqlServerRun(TCustomMatViewGenerator& run) : run_(run) {}
  void Generate();

 private:
  void ReadFields(int32_t part);
  void ProbePart(int32_t part, const std::string& list, const std::string& group_by);
  void DefineTable();
  std::string From(int32_t part) const;
  bool NotNull(const std::string& name) const;
  std::string GroupMatch(const std::string& target, const std::string& source,
                         const std::string& name) const;
  std::string Match() const;
  std::string ChangedRows(const std::string& from, bool removed) const;
  std::string Using(const std::string& rows, bool removed) const;
  std::string SourceList() const;
  std::string Whens(const std::vector<std::string>& sets) const;
  std::vector<std::string> InsertSets() const;
  std::vector<std::string> DeleteSets(int32_t part) const;
  std::string InsertInto() const;
  void InsertTrigger(int32_t part, size_t p, const std::string& table);
  void DeleteTrigger(int32_t part, size_t p, const std::string& table);
  std::string DeleteKeyMatch(int32_t part, const std::string& table) const;
  void TransactionObjects();
  std::string CompactionBody() const;
  void Reload();
  std::string C(const TMatViewField& field) const;

  // Not owned; the generator has to outlive this object.
  TCustomMatViewGenerator& run_;
  std::string target_;
  std::string str_agg_;
  std::string str_split_;
  // Explicit keys of all parts together. When there are some, they take the place of the group
  // fields in the merge condition.
  std::vector<std::string> keys_;
  // True as soon as one field of one part aggregates; it then decides the trigger form for all
  // parts.
  bool aggregating_ = false;
  bool transaction_ = false;
  // Empty until the first InsertTrigger call in transaction mode creates the sequence; Using puts
  // the name into the trigger text.
  std::string tid_sequence_;
  std::vector<TMatViewField> fields_;
  // Kept because fields_ holds the last part after the loop, while the view and the compaction
  // need the names of the first.
  std::vector<TMatViewField> part0_fields_;
  // Column names and types probed from the first part. Later parts are checked against them and
  // cast to them by position.
  std::vector<TFieldDesc> columns_;
  std::string list_;
  std::string group_by_;
  std::string condition_;
  // A condition that contains a subselect goes into the WHERE of the inner select; a simple one is
  // tested by the WHEN clauses of the merge.
  bool subselect_ = false;
  // Variables of a simple condition. The merge source has to carry them as extra columns, or the
  // WHEN clauses could not test them.
  std::vector<std::string> condvars_;
  std::string condition_source_;
  // The INSERT ... SELECT for the reload procedure, extended by one select per part and complete
  // only after the last one.
  std::string load_;
};

// The set lists and the source list all spell an extreme's source column through this helper, some
// with "_deleted" added. A change of the naming has to be made here, or the pieces of a statement
// no longer fit together.
std::string TSqlServerRun::C(const TMatViewField& field) const {
  return ColumnPart(StripAggregate(field.Expression, field.Kind));
}

std::string TSqlServerRun::From(int32_t part) const { return RelationsText(run_, part); }

void TSqlServerRun::Generate() {
  // Bit 32 of the filter options selects the server's own string functions; without it the two dbo
  // functions must exist in the database.
  const bool built_in = ((run_.FilterOptions() >> 32) & 1) != 0;
  str_agg_ = built_in ? "STRING_AGG" : "dbo.GROUP_CONCAT_D";
  str_split_ = built_in ? "STRING_SPLIT" : "dbo.str_split";
  // This pass has to be finished before the target is named, because an aggregating field in a
  // later part still switches the whole view to transaction mode.
  for (int32_t j = 0; j < run_.GetPartCount(); ++j) {
    for (const std::string& key : run_.ExplicitKeys(j)) keys_.push_back(key);
    for (const TMatViewField& field : run_.Fields(j)) aggregating_ = aggregating_ || IsAggregating(field.Kind);
  }
  transaction_ = run_.NewAggregation() && aggregating_;
  // In transaction mode a view "Sales" stores its rows in "isales", which leaves the plain name
  // free for the summing view; otherwise the table itself is "sales".
  target_ = CheckedIdentifier((transaction_ ? "i" : "") + LowerText(run_.ViewName()));
  for (int32_t j = 0; j < run_.GetPartCount(); ++j) {
    ReadFields(j);
    std::vector<std::string> items, groups;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const TMatViewField& field = fields_[i];
      if (j == 0) {
        items.push_back(field.Expression + " as " + field.Name);
      } else {
        // Parts are matched by position, so the names must agree in order too. A part with more
        // fields than the first makes at() throw instead of reading past the columns.
        if (!AnsiSameText(columns_.at(i).Name, field.Name)) {
          throw EqelMatViewError("Field names does not match in union");
        }
        // The cast gives a later part the first part's type. If the first part has INTEGER where
        // this one computes a FLOAT, the value is delivered as INTEGER.
        items.push_back("cast(" + field.Expression + " as " + columns_[i].SqlType + ")" + " as " +
                        field.Name);
      }
      if (field.Kind == "group") groups.push_back(field.Expression);
    }
    list_ = JoinText(items, std::string(",") + kCrLf);
    group_by_ = groups.empty() ? "" : "      GROUP BY " + JoinText(groups, ", ");
    ProbePart(j, list_, group_by_);
    std::vector<std::string> names;
    for (size_t i = 0; i < fields_.size(); ++i) names.push_back(fields_[i].Expression + " as " + columns_.at(i).Name);
    const std::vector<std::string>& condition = run_.GetSection(j, kSectionCondition);
    if (j == 0) {
      std::vector<std::string> column_names;
      for (const TFieldDesc& column : columns_) column_names.push_back(column.Name);
      load_ = "insert into " + target_ + "(" + JoinText(column_names, ",") + ")";
    } else {
      load_ += " union all ";
    }
    load_ += std::string(" select ") + kCrLf + JoinText(names, std::string(",") + kCrLf) + " from " +
             From(j) + (condition.empty() ? "" : " where " + condition.front()) + " " + group_by_;
    const std::vector<std::string>& tables = run_.GetSection(j, kSectionTables);
    // The insert triggers come first because the first of them creates the sequence whose name the
    // delete triggers of transaction mode also write.
    for (size_t p = 0; p < tables.size(); ++p) InsertTrigger(j, p, CheckedIdentifier(TrimText(tables[p])));
    for (size_t p = 0; p < tables.size(); ++p) DeleteTrigger(j, p, CheckedIdentifier(TrimText(tables[p])));
  }
  if (transaction_) TransactionObjects();
  // Comes last, since load_ is complete only after the loop and the procedure may be run at once
  // against the table defined there.
  Reload();
}

void TSqlServerRun::ReadFields(int32_t part) {
  // The first part passes a count of 0, as its fields are not known yet; later parts pass the
  // first part's field count.
  std::vector<TMatViewField> fields = run_.PartFields(part, part0_fields_.size());
  for (TMatViewField& field : fields) {
    // The rest of the code recognises the current time by the exact text "getdate()" and a
    // sequence by the prefix "next value for". These spellings must stay in step with the
    // comparisons in the other methods.
    if (AnsiSameText(field.Expression, "CURRENT_DATE")) field.Expression = "getdate()";
    if (IsSequenceExpression(field.Expression)) {
      field.Expression = "next value for " + SequenceOf(field, LowerText(run_.ViewName()));
    }
  }
  fields_ = std::move(fields);
  if (part == 0) part0_fields_ = fields_;
  condition_ = JoinText(run_.GetSection(part, kSectionCondition), kCrLf);
  subselect_ = condition_.find("select") != std::string::npos;
  condvars_.clear();
  condition_source_ = condition_;
  // Without a simple condition there are no variables to carry, and condition_source_ stays equal
  // to the condition.
  if (condition_.empty() || subselect_) return;
  CollectVariables(condition_, condvars_);
  for (const std::string& variable : condvars_) {
    const size_t dot = variable.find('.');
    if (dot == std::string::npos) continue;
    const std::string qualifier = variable.substr(0, dot + 1);
    // Redirects the condition to the merge source: "o.status = 1 and o.qty > 0" becomes
    // "source.status = 1 and source.qty > 0". The 7 is the length of "source."; resuming after the
    // inserted text keeps a qualifier such as "e." from matching inside it without end.
    for (size_t at = condition_source_.find(qualifier); at != std::string::npos;
         at = condition_source_.find(qualifier, at + 7)) {
      condition_source_.replace(at, qualifier.size(), "source.");
    }
  }
}

// Asks the server for the column descriptions of the part's select; WHERE 0=1 shuts out the source
// rows. The list parameter refers to list_ itself when called from Generate, so it must not be
// read after list_ is rebuilt below.
void TSqlServerRun::ProbePart(int32_t part, const std::string& list, const std::string& group_by) {
  // Two extra columns for transaction mode: the number of a change row and the list of numbers
  // folded into a compacted row.
  const std::string extra = transaction_ ? "  , 0 as trans_id_interno, null as list_trans_id " : "";
  std::vector<TFieldDesc> columns =
      run_.Probe("SELECT " + list + extra + " FROM " + From(part) + " WHERE 0=1 " + group_by);
  // A later part's probe result is dropped, so columns_ keeps describing the first part.
  if (part > 0) return;
  for (TFieldDesc& column : columns) {
    CheckedIdentifier(column.Name);
    // The probe sees the constant 0, which cannot be null, but compacted rows are marked by a null
    // in this column.
    if (AnsiSameText(column.Name, "trans_id_interno")) column.NotNull = 0;
    // A bare null does not tell the server that text is wanted; code 16 maps to VARCHAR(MAX),
    // which has room for a long list of numbers.
    if (AnsiSameText(column.Name, "LIST_TRANS_ID")) column.DataType = 16;
    column.SqlType = SqlServerColumnType(column.DataType, column.Size);
    column.Precision = 0;
  }
  columns_ = std::move(columns);
  // The first part's list was built before its types were known. With several parts it is built
  // again with casts, so that its delete trigger uses the same types as the others.
  if (run_.GetPartCount() > 1) {
    std::vector<std::string> items;
    for (size_t i = 0; i < fields_.size(); ++i) {
      items.push_back("cast(" + fields_[i].Expression + " as " + columns_.at(i).SqlType + ")" +
                      " as " + fields_[i].Name);
    }
    list_ = JoinText(items, std::string(",") + kCrLf);
  }
  DefineTable();
  // The table needs the two extra columns, but from here on columns_ has to line up with fields_
  // again; the reload's column list is also taken from it.
  if (transaction_ && columns_.size() >= 2) columns_.resize(columns_.size() - 2);
}

// An unknown name counts as nullable, which leads to the longer comparison that also matches
// nulls.
bool TSqlServerRun::NotNull(const std::string& name) const {
  for (const TFieldDesc& column : columns_) {
    if (AnsiSameText(column.Name, name)) return column.NotNull != 0;
  }
  return false;
}

void TSqlServerRun::DefineTable() {
  TdicTableDef table = TargetTable(columns_);
  // Asks the server not to turn many row locks into one table lock, which would hold up other
  // writers of the view.
  table.LockEscalation = "DISABLE";
  const std::vector<std::string> main = MainIndexFields(keys_, fields_, columns_);
  if (!main.empty()) {
    TdicIndexDef index;
    index.Name = "idx_" + target_;
    index.Fields = JoinText(main, ";");
    // Not unique in transaction mode, where one group has its compacted row and a number of change
    // rows at the same time.
    SetFlag(index.Flags, kIndexUnique, !transaction_);
    table.Indexes.push_back(std::move(index));
  }
  if (transaction_) {
    TdicIndexDef index;
    index.Name = "idx_tid_" + target_;
    index.Fields = "trans_id_interno";
    // Leaves the compacted rows out of the index; compaction searches change rows by number, both
    // for its range and when deleting them.
    index.Filter = "where trans_id_interno is not null";
    table.Indexes.push_back(std::move(index));
  }
  AddSectionIndexes(run_, target_, table);
  run_.AddTable(target_, table, transaction_);
}

// In SQL null = null is not true. Without the second half, a change to the group whose value is
// null would not find its row and would insert another one.
std::string TSqlServerRun::GroupMatch(const std::string& target, const std::string& source,
                                      const std::string& name) const {
  if (NotNull(name)) return target + " = " + source;
  return "( " + target + " = " + source + " or ( " + target + " is null and " + source +
         " is null )" + ")";
}

// Explicit keys win over group fields and are compared with plain equality, so a null key does not
// match. The group fields are those of the current part.
std::string TSqlServerRun::Match() const {
  std::vector<std::string> items;
  if (!keys_.empty()) {
    for (const std::string& k : keys_) items.push_back("target." + k + "=source." + k);
    return JoinText(items, " and ");
  }
  for (const TMatViewField& field : fields_) {
    if (field.Kind != "group") continue;
    const std::string& g = field.Name;
    items.push_back(NotNull(g) ? "( target." + g + " = source." + g + ")"
                               : GroupMatch("target." + g, "source." + g, g));
  }
  return JoinText(items, " and ");
}

// The rows of the inner select of an aggregating view: the new values, or the removed
// ones with negated sums.
std::string TSqlServerRun::ChangedRows(const std::string& from, bool removed) const {
  // Removal is expressed as a change of opposite sign: when an amount goes from 5 to 8, the
  // inserted side gives 8 and the deleted side 5*-1, which add up to 3 in the outer select.
  std::vector<std::string> items, expressions;
  for (const TMatViewField& field : fields_) {
    const std::string& e = field.Expression;
    // These values do not come from the source rows; the outer select or the WHEN clauses supply
    // them.
    if (e == "getdate()" || AnsiSameText(e, "null") || e.rfind("next value for", 0) == 0) continue;
    if (Listed(expressions, e)) continue;
    expressions.push_back(e);
    const std::string value = StripAggregate(e, field.Kind);
    // An extreme cannot be undone by a sign, so it takes two columns. New rows leave "_deleted"
    // null, and removed rows carry the value in both; DeleteSets compares "_deleted" with the
    // stored extreme.
    if (IsExtreme(field.Kind)) {
      items.push_back(value + " as " + C(field));
      items.push_back((removed ? value : "null") + " as " + C(field) + "_deleted");
    } else if (removed && field.Kind == "sum") {
      items.push_back(value + "*-1" + " as " + field.Name);
    } else {
      items.push_back(value + " as " + field.Name);
    }
  }
  for (const std::string& variable : condvars_) items.push_back(variable);
  return "select " + JoinText(items, ",") + " from " + from +
         (subselect_ ? " where  (" + condition_ + ")" : "") + kCrLf;
}

// Returns what follows the word "select" in a merge source or in the insert of transaction mode:
// the items, the FROM and, where needed, GROUP BY and HAVING. For an aggregating view, rows is a
// finished select that becomes the derived table v; otherwise it is the FROM text itself.
std::string TSqlServerRun::Using(const std::string& rows, bool removed) const {
  std::vector<std::string> items, names, groups;
  if (!aggregating_) {
    // The current time and sequence values are written by the WHEN clauses themselves;
    // the source lists only what it selects.
    for (const TMatViewField& field : fields_) {
      const std::string& e = field.Expression;
      if (e == "getdate()" || e.rfind("next value for", 0) == 0) continue;
      AddOnce(items, LowerText(e) + " as " + LowerText(field.Name));
    }
    const std::string text = JoinText(items, ",");
    for (const std::string& variable : condvars_) {
      // A variable whose text already occurs in the select list is not added again.
      if (LowerText(text).find(LowerText(variable)) == std::string::npos) items.push_back(variable);
    }
    std::string group_by = LowerText(group_by_);
    // The condition variables are selected without an aggregate, so SQL demands them in the GROUP
    // BY as well.
    if (!group_by.empty() && !condvars_.empty()) group_by += "," + JoinText(condvars_, ",");
    return JoinText(items, ",") + kCrLf + "        from " + rows + group_by;
  }
  std::vector<std::string> having;
  for (const TMatViewField& field : fields_) {
    const std::string& n = field.Name;
    if (Listed(names, n)) continue;
    names.push_back(n);
    const std::string& e = field.Expression;
    if (e == "getdate()" || AnsiSameText(e, "null")) {
      items.push_back(e + " as " + n);
    } else if (e.rfind("next value for", 0) == 0) {
      items.push_back(e);
    } else if (field.Kind == "group" || field.Kind.empty()) {
      items.push_back("v." + n);
      if (field.Kind == "group") groups.push_back("v." + n);
    } else if (IsExtreme(field.Kind)) {
      const std::string f = field.Kind.substr(0, 3);
      items.push_back(f + "(v." + C(field) + ")");
      // A stored change row has one column per extreme, so the removed value is selected only for
      // the merge, whose source has a place for it.
      if (!transaction_) items.push_back(f + "(v." + C(field) + "_deleted)");
      having.push_back("(" + f + "(v." + C(field) + "))<>(" + f + "(v." + C(field) + "_deleted ))");
    } else {
      items.push_back(field.Kind + "(v." + n + ")");
      // Lets transaction mode skip changes without effect: with one sum and no extremes, an update
      // that leaves the amount at 5 gives 5 + -5 = 0, and no row is stored. One condition that
      // holds is enough to keep the group.
      if (field.Kind == "sum" || field.Kind == "rcount") having.push_back("(sum(v." + n + ")<>0)");
    }
  }
  for (const std::string& variable : condvars_) {
    const std::string column = ColumnPart(variable);
    if (!Listed(names, column)) {
      names.push_back(column);
      items.push_back("v." + column);
    }
    groups.push_back("v." + column);
  }
  // Goes last because InsertInto names trans_id_interno as its last column.
  if (transaction_) items.push_back(" next value for " + tid_sequence_);
  std::string text = JoinText(items, ",") + kCrLf + "from ( " + rows + " ) v" + kCrLf;
  if (!groups.empty()) text += "group by " + JoinText(groups, ", ") + kCrLf;
  if (transaction_ && !having.empty()) text += "Having " + JoinText(having, " or ") + kCrLf;
  (void)removed;
  return text;
}

// T-SQL assigns these names to the source's columns by position, not by name. A change to the
// order of the items in Using has to be repeated here; for an extreme both give the value first
// and "_deleted" second.
std::string TSqlServerRun::SourceList() const {
  std::vector<std::string> items, pairs;
  for (const TMatViewField& field : fields_) {
    const std::string& e = field.Expression;
    if (e == "getdate()" || e.rfind("next value for", 0) == 0) continue;
    if (Listed(pairs, e + "\n" + field.Name)) continue;
    pairs.push_back(e + "\n" + field.Name);
    if (aggregating_ && IsExtreme(field.Kind)) {
      items.push_back(C(field));
      items.push_back(C(field) + "_deleted");
    } else {
      items.push_back(LowerText(field.Name));
    }
  }
  for (const std::string& variable : condvars_) AddOnce(items, ColumnPart(variable));
  return JoinText(items, ",");
}

std::vector<std::string> TSqlServerRun::InsertSets() const {
  std::vector<std::string> sets;
  for (const TMatViewField& field : fields_) {
    const std::string& n = field.Name;
    const std::string& e = field.Expression;
    // An existing row keeps its sequence number, and a "minlp" field is not touched by the insert
    // and update trigger once its row exists.
    if (e.rfind("next value for", 0) == 0 || field.Kind == "minlp") continue;
    if (e == "getdate()") {
      sets.push_back("target." + n + "=" + e);
    } else if (field.Kind == "sum") {
      // The source holds the net change, which may be negative: a stored 10 and a change of 3 give
      // 13.
      sets.push_back("target." + n + "=target." + n + "+source." + n);
    } else if (field.Kind == "min" || field.Kind == "max") {
      // With a stored minimum of 4, an incoming 3 replaces it (4 > 3) and a 6 does not. A null on
      // either side fails the comparison and leaves the stored value.
      sets.push_back("target." + n + "= " + "case when target." + n +
                     (field.Kind == "min" ? ">" : "<") + "source." + C(field) + " then " +
                     "source." + C(field) + " else " + "target." + n + " end");
    } else {
      sets.push_back("target." + n + "=source." + n);
    }
  }
  return sets;
}

std::vector<std::string> TSqlServerRun::DeleteSets(int32_t part) const {
  std::vector<std::string> sets;
  const std::string from = From(part);
  for (const TMatViewField& field : fields_) {
    const std::string& n = field.Name;
    const std::string& e = field.Expression;
    if (e.rfind("next value for", 0) == 0) continue;
    if (e == "getdate()") {
      sets.push_back("target." + n + "=" + e);
    } else if (field.Kind == "sum") {
      // This is an addition here too, because ChangedRows has already negated the removed values:
      // 10 + -4 = 6.
      sets.push_back("target." + n + "=target." + n + "+source." + n);
    } else if (IsExtreme(field.Kind)) {
      std::vector<std::string> groups;
      // Limits the new search to the group of the merged row. Nullable group fields need the
      // comparison that accepts nulls, or the null group would find no rows and end up with a null
      // extreme.
      for (const TMatViewField& g : fields_) {
        if (g.Kind != "group") continue;
        groups.push_back(NotNull(g.Name) ? "(" + g.Expression + " = source." + g.Name + ")"
                                         : GroupMatch(g.Expression, "source." + g.Name, g.Name));
      }
      // Only when the stored extreme was removed is it read again from the sources.
      sets.push_back("target." + n + "= " + "case when source." + C(field) + "_deleted=target." +
                     n + " then " + "    (select " + field.Kind.substr(0, 3) + "(" + C(field) +
                     ") from " + from + " where " + JoinText(groups, " and ") + " )" + " else" +
                     "     target." + n + " end");
    } else {
      sets.push_back("target." + n + "=source." + n);
    }
  }
  return sets;
}

// Builds the WHEN clauses that end a merge. The set list comes from the caller; an empty one
// leaves out the update, which DeleteTrigger uses to get just the insert clause.
std::string TSqlServerRun::Whens(const std::vector<std::string>& sets) const {
  const bool simple = !condition_.empty() && !subselect_;
  std::string text;
  // An updated source row may stop meeting the condition, and its target row then has to go. MERGE
  // accepts a second WHEN MATCHED only after one with its own condition, so this clause stands
  // before the update.
  if (!aggregating_ && simple) {
    text += "when matched  and not (" + condition_source_ + ")" + "then " + "    delete " + kCrLf;
  }
  // If the only assignment would set a key to itself, the update is left out: the merge has
  // already found the two equal.
  const bool key_only = sets.size() == 1 && std::any_of(keys_.begin(), keys_.end(), [&](const std::string& k) {
                          return sets.front().rfind("target." + k + "=", 0) == 0;
                        });
  if (!sets.empty() && !key_only) {
    text += std::string("when matched ") + (simple ? " and (" + condition_source_ + ")" : "") +
            "then " + kCrLf + "   update set " + JoinText(sets, ",") + kCrLf;
  }
  std::vector<std::string> names, values;
  for (const TMatViewField& field : fields_) {
    // The column is missing from the insert list, so it gets whatever default the table gives it.
    if (field.Expression.rfind("next value for", 0) == 0) continue;
    names.push_back(LowerText(field.Name));
    if (field.Expression == "getdate()") {
      values.push_back(field.Expression);
    } else {
      values.push_back("source." + LowerText(aggregating_ && IsExtreme(field.Kind) ? C(field) : field.Name));
    }
  }
  // T-SQL requires a MERGE statement to end with a semicolon, so the one in this text must stay.
  text += std::string("when not matched ") + (simple ? " and (" + condition_source_ + ")" : "") +
          " then" + kCrLf + "     insert( " + JoinText(names, ",") + ")" + kCrLf + "     values( " +
          JoinText(values, ",") + ");";
  return text;
}

std::string TSqlServerRun::InsertInto() const {
  std::vector<std::string> names;
  for (const TMatViewField& field : fields_) names.push_back(field.Name);
  return "insert into " + target_ + "( " + JoinText(names, ",") + ", trans_id_interno ) " +
         " select ";
}

void TSqlServerRun::InsertTrigger(int32_t part, size_t p, const std::string& table) {
  // Created once per run, on the first call; later triggers of all parts draw from the same
  // sequence, which gives their change rows one common numbering.
  if (transaction_ && tid_sequence_.empty()) {
    tid_sequence_ = "trans_id_interno_" + target_;
    run_.AddSequence(tid_sequence_);
  }
  const std::string from = ReplaceFirst(From(part), table, "inserted");
  std::string rows = from;
  if (aggregating_) {
    // On an insert the "deleted" table is empty, so the same text serves inserts and updates. It
    // has to be UNION ALL, as UNION would merge two equal changes into one and lose an amount.
    rows = ChangedRows(from, false) + "union all " +
           ChangedRows(ReplaceFirst(From(part), table, "deleted"), true);
  }
  std::string statement;
  if (transaction_) {
    // Transaction mode only appends rows of its own, so writers of the same group do not compete
    // for one group row.
    statement = InsertInto() + Using(rows, false);
  } else {
    statement = "merge " + target_ + " as target" + kCrLf + "using ( select " + Using(rows, false) +
                " )" + kCrLf + "source( " + SourceList() + " )" + kCrLf + "on ( " + Match() + ")" +
                kCrLf + Whens(InsertSets());
  }
  // The table and part indexes keep the names apart: "UI_sales_0_1" belongs to the first table of
  // the second part.
  run_.AddTrigger("UI_" + target_ + "_" + std::to_string(p) + "_" + std::to_string(part), table,
                  std::string("BEGIN ") + kCrLf + statement + kCrLf + "end", 0, 3);
}

// The keys whose field is a column of the source table, as the alias or an ON clause
// that equates it with one shows.
std::string TSqlServerRun::DeleteKeyMatch(int32_t part, const std::string& table) const {
  // Suppose orders o and items i are joined on i.order_id=o.id and the keys are o.id and i.id. For
  // orders only the key from o.id is kept, so the target rows of an order match whatever their
  // item is.
  const std::vector<std::string>& relations = run_.GetSection(part, kSectionRelations);
  const std::string alias = AliasOf(relations, table);
  const std::vector<std::string> columns = run_.GetTableColumns(table);
  const std::string joined = WithoutBlanks(JoinText(relations, " "));
  std::vector<std::string> items;
  for (const std::string& k : keys_) {
    const std::string e = run_.FieldExpression(part, k, false, "", "");
    bool source = false;
    for (const std::string& column : columns) {
      const std::string own = AnsiUpperCase(alias + "." + column);
      const std::string upper = WithoutBlanks(e);
      source = source || upper == own || joined.find(upper + "=" + own) != std::string::npos ||
               joined.find(own + "=" + upper) != std::string::npos;
    }
    if (source) items.push_back("target." + k + "=source." + k);
  }
  // If no key can be traced to the table, the full merge condition is used rather than an empty
  // ON.
  return items.empty() ? Match() : JoinText(items, " and ");
}

void TSqlServerRun::DeleteTrigger(int32_t part, size_t p, const std::string& table) {
  const std::string removed = ReplaceFirst(From(part), table, "deleted");
  std::string statement;
  if (!aggregating_) {
    std::vector<std::string> names;
    for (const TMatViewField& field : fields_) names.push_back(field.Name);
    // list_ and names both have one entry per field in the same order, which matters because the
    // source columns are named by position.
    statement = std::string("SET ANSI_WARNINGS OFF") + kCrLf + "merge " + target_ + " as target " +
                kCrLf + "using ( select " + list_ + " from " + removed + " " + group_by_ + " )" +
                kCrLf + "source ( " + JoinText(names, ", ") + ")" + kCrLf + "on ( " +
                DeleteKeyMatch(part, table) + ")" + kCrLf + "when matched then" + kCrLf +
                "    delete;" + kCrLf + "SET ANSI_WARNINGS ON";
  } else if (transaction_) {
    statement = InsertInto() + Using(ChangedRows(removed, true), true);
  } else {
    const bool simple = !condition_.empty() && !subselect_;
    std::string whens = std::string("when matched ") +
                        (simple ? " and (" + condition_source_ + ")" : "") + "then " + kCrLf +
                        "   update set " + JoinText(DeleteSets(part), ",") + kCrLf;
    // In this branch an empty set list produces neither a delete nor an update clause, so the cut
    // at "when not matched" keeps exactly the insert part, to be put after the update built above.
    const std::string inserts = Whens({});
    whens += inserts.substr(inserts.find("when not matched"));
    statement = "merge " + target_ + " as target" + kCrLf + "using ( select " +
                Using(ChangedRows(removed, true), true) + " )" + kCrLf + "source( " + SourceList() +
                " )" + kCrLf + "on ( " + Match() + ")" + kCrLf + whens;
  }
  run_.AddTrigger("D_" + target_ + "_" + std::to_string(p) + "_" + std::to_string(part), table,
                  std::string("BEGIN ") + kCrLf + statement + kCrLf + "end", 0, 0);
}

void TSqlServerRun::TransactionObjects() {
  // After the loop in Generate the fields are those of the last part, but the table's columns
  // carry the first part's names.
  fields_ = part0_fields_;
  std::vector<std::string> names, items, groups;
  // The view folds the rows of a group on reading: a compacted 10 with changes of 3 and -4 shows
  // as 9. Fields that are neither group nor aggregate go through max, since SQL needs one value
  // per group.
  for (const TMatViewField& field : fields_) {
    const std::string& n = field.Name;
    names.push_back(n);
    if (field.Kind == "group") {
      items.push_back(n);
      groups.push_back(n);
    } else if (IsAggregating(field.Kind)) {
      items.push_back(field.Kind.substr(0, 3) + "(" + n + ") as " + n);
    } else {
      items.push_back("max(" + n + ") as " + n);
    }
  }
  const std::string view = AnsiUpperCase(run_.ViewName());
  // Outside transaction mode the target table bears the view's own name, and a table left from
  // that would stand in the way of the view.
  run_.AddStatement("", "?DROP TABLE " + view, 1);
  run_.AddView(run_.ViewName(), "CREATE OR ALTER VIEW " + view + "(" + JoinText(names, ",") +
                                    ") as " + kCrLf + "select " + JoinText(items, ",") + kCrLf +
                                    " from " + target_ + kCrLf +
                                    (groups.empty() ? "" : " group by " + JoinText(groups, ",")));
  const std::string name = "compact_" + target_;
  run_.RegisterCompaction(name);
  run_.AddProcedure(name, "create or alter procedure " + name + " as" + kCrLf + "begin" + kCrLf +
                              CompactionBody() + kCrLf + "end");
}

// Builds the body that folds change rows into one row per group, marked by a null
// trans_id_interno. The loop collects the select, match, update and insert lists in field order,
// so that they fit the column names given to the merge source.
std::string TSqlServerRun::CompactionBody() const {
  std::vector<std::string> names, select, sets, on, values, zero;
  std::vector<std::string> groups;
  for (const TMatViewField& field : fields_) {
    const std::string& n = field.Name;
    const std::string& kind = field.Kind;
    names.push_back(n);
    values.push_back("source." + n);
    if (kind == "group") {
      select.push_back(n);
      groups.push_back(n);
      on.push_back(NotNull(n) ? "target." + n + "=source." + n
                              : GroupMatch("target." + n, "source." + n, n));
    } else if (kind.rfind("min", 0) == 0) {
      select.push_back("min(" + n + ") as " + n);
    } else if (kind.rfind("max", 0) == 0 || kind.empty() ||
               field.Expression.rfind("next value for", 0) == 0) {
      select.push_back("max(" + n + ") as " + n);
    } else {
      select.push_back(kind.substr(0, 3) + "(" + n + ") as " + n);
    }
    // The compacted row already holds earlier changes, so a sum is added to it and an extreme is
    // compared with it; other fields take the newly folded value.
    if (kind == "sum") {
      sets.push_back("target." + n + "=target." + n + "+" + "source." + n);
      zero.push_back(n + "=0");
    } else if (kind.rfind("min", 0) == 0 || kind.rfind("max", 0) == 0) {
      sets.push_back("target." + n + "= " + "case when target." + n +
                     (kind.rfind("min", 0) == 0 ? ">" : "<") + "source." + n + " then " +
                     "source." + n + " else " + "target." + n + " end");
    } else {
      sets.push_back("target." + n + "=" + "source." + n);
    }
  }
  const std::string& t = target_;
  std::string on_text;
  // Each item brings its own " and ", so the fixed test for a null number can follow directly.
  // That test keeps the merge from matching a change row in place of the compacted one.
  for (const std::string& item : on) on_text += item + " and ";
  // The lock timeout of 0 makes a second compaction of the same target give up at once instead of
  // waiting. At most 10000 of the oldest rows are folded per run, and their numbers are noted, for
  // instance "7,8", so that just those rows are deleted and later ones stay for the next run. The
  // list is cleared afterwards, or the next run would go through the old numbers again. The "from
  // dual" needs an object of that name in the database.
  std::vector<std::string> lines{
      "declare @trans_id_interno as integer,",
      "        @RC as integer,",
      "        @list_delete_trans_id as varchar(max)",
      "begin transaction",
      std::string("Exec @RC =sp_getapplock @Resource=") + kDq + "compact_" + t + kDq +
          ", @LockMode=" + kDq + "Exclusive" + kDq + ", @LockOwner=" + kDq + "Transaction" + kDq +
          ", @LockTimeout = 0",
      "if @rc >= 0 begin",
      "select @trans_id_interno=max(trans_id_interno) from " + t + ";",
      "merge " + t + " as target ",
      "using ( ",
      "select " + JoinText(select, ","),
      "," + str_agg_ + "(cast(trans_id_interno as varchar(max)),',') as list_trans_id ",
      "from (select top 10000 * from " + t,
      "where (trans_id_interno <= @trans_id_interno) and (trans_id_interno is not null) order by "
      "trans_id_interno) e ",
      "group by " + JoinText(groups, ",") + ")",
      "source (" + JoinText(names, ",") + ", list_trans_id)",
      "on (" + on_text + "      target.trans_id_interno is null " + ")",
      "when matched then",
      "update set",
      JoinText(sets, ",") + ",target.list_trans_id=source.list_trans_id ",
      "when not matched  then",
      "insert(" + JoinText(names, ",") + ", list_trans_id)",
      "values( " + JoinText(values, ",") + ", source.list_trans_id);",
      "Select @list_delete_trans_id = (select " + str_agg_ +
          "(cast(list_trans_id as varchar(max)), ',') from " + t + " where trans_id_interno is null);",
      "declare @delete_trans_id as int;\r\n",
      "declare del_trans_ids cursor for select cast(value as int) as delete_trans_id from " +
          str_split_ + "(cast(@list_delete_trans_id as varchar(max)),',');",
      "set nocount on;\r\n",
      "open del_trans_ids;\r\n",
      "fetch next from del_trans_ids INTO @delete_trans_id;\r\n",
      "while @@FETCH_STATUS = 0 \r\n",
      "begin \r\n",
      "delete from " + t + " where trans_id_interno= @delete_trans_id;" + "\r\n",
      "fetch next from del_trans_ids INTO @delete_trans_id;\r\n",
      "end;\r\n",
      "close del_trans_ids;\r\n",
      "deallocate del_trans_ids;\r\n",
      "update " + t + " set list_trans_id = null where trans_id_interno is null and list_trans_id "
      "is not null;",
      "merge QELSYS_SP_COMPACT as target", "using(", "select", "'" + t + "'" + " as viewname, ",
      "@trans_id_interno as trans_id_interno, ", "getdate() as data ", "from dual )", "source( ",
      "viewname,", "trans_id_interno, ", "data )", "on( target.viewname=source.viewname ) ",
      "when matched then", "update set", "   target.viewname=source.viewname, ",
      "   target.trans_id_interno=source.trans_id_interno, ", "   target.data=source.data",
      "when not matched then", "insert(viewname, trans_id_interno, data )",
      "values(source.viewname, source.trans_id_interno, source.data ); "};
  // A compacted row whose sums are all zero counts as an empty group and is removed. Without sum
  // fields there is nothing to judge this by, so the step is left out.
  if (!zero.empty()) {
    lines.push_back("delete from " + t + " where " + JoinText(zero, " and ") +
                    " and trans_id_interno is null " + ";");
  }
  // Reached when the lock was not granted; nothing has been changed by then, and the rollback
  // closes the transaction opened at the start.
  lines.insert(lines.end(), {"commit transaction; ", "end", "else begin", "rollback transaction;",
                             "set @rc = 50000", "end"});
  return JoinText(lines, kCrLf);
}

void TSqlServerRun::Reload() {
  const std::string name = "reload_" + target_;
  // In transaction mode the load does not name trans_id_interno, so the reloaded rows have a null
  // there and count as compacted.
  run_.AddProcedure(name, "create or alter procedure " + name + " as" + kCrLf + "begin" + kCrLf +
                              "delete from " + target_ + ";\r\n" + load_ + ";\r\n" + "end");
  // The first fill is skipped only if the table already has rows and the run also reports Applied.
  if (!run_.TableHasRows(target_) || !run_.Applied()) {
    run_.AddStatement(name, "exec " + name, 0);
  }
}

}  // namespace

std::string SqlServerColumnType(int32_t data_type, int32_t size) {
  switch (data_type) {
    // VARCHAR(n) ends at 8000 on SQL Server, so 8000 gives VARCHAR(8000) and 8001 gives
    // VARCHAR(MAX).
    case 1: return size > 8000 ? "VARCHAR(MAX)" : "VARCHAR(" + std::to_string(size) + ")";
    case 2: case 3: case 4: return "INTEGER";
    case 5: return "CHAR(1)";
    case 6: case 7: case 8: return "FLOAT";
    case 9: case 10: case 11: return "DATETIME";
    case 12: case 13: case 15: case 17: case 21: return " varbinary(MAX)";
    case 16: case 18: return "VARCHAR(MAX)";
    case 23: return "CHAR";
    // ProbePart asks for the types before it defines the table, so an unsupported column stops the
    // run before the table is added.
    default: throw EqelMatViewError("Data type not supported");
  }
}

// The run state lives for this one call, so nothing carries over from one view to the next.
void TSqlServerTriggerGenerator::Generate(TCustomMatViewGenerator& run) {
  TSqlServerRun(run).Generate();
}

}  // namespace qel
