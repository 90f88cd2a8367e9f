/*
 * Builds a view's Oracle table, row triggers and reload procedure, and fills the table where
 * needed. Generate walks the union parts in order: part 0 is probed first and fixes the column
 * names and types that later parts must match. Each part adds one insert to the reload text and
 * gets four triggers for each of its source tables. The triggers keep the table current by taking
 * the old row's share out before a change and putting the new row's share in after it. The reload
 * procedure is created last, once every part's insert is known.
 */
#include "schema/materialized/oracle_trigger_generator.h"

#include <algorithm>
#include <cctype>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

constexpr int kTriggerAttempts = 21;

bool RowNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// Every "alias." that starts a name (not the tail of a longer one) becomes the row.
std::string ToRow(std::string text, const std::string& alias, const std::string& row) {
  // An empty alias would make the search text a bare ".", and every dot would be replaced.
  if (alias.empty()) return text;
  const std::string from = alias + ".";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    // With alias "t", "t.a + cat.b" becomes ":new.a + cat.b": the "t." in "cat." follows a name
    // character and stays. One that follows a dot, as in "x.t.a", stays too.
    if (at > 0 && (RowNameChar(text[at - 1]) || text[at - 1] == '.')) {
      at += from.size();
      continue;
    }
    text.replace(at, from.size(), row);
    at += row.size();
  }
  return text;
}

// Holds the state of one generation. The helper methods read fields_ and columns_ rather than
// taking them as arguments, so Generate must set both before calling them.
class TOracleRun {
 public:
  explicit TOracleRun(TCustomMatViewGenerator& run)
      : run_(run), view_(CheckedIdentifier(run.ViewName())) {}
  void Generate();

 private:
  std::string From(int32_t part) const;
  std::string List(int32_t part) const;
  void CreateTable();
  std::string KeyRow() const;
  bool HasGroups() const;
  void Trigger(const std::string& name, const std::string& timing, const std::string& table,
               const std::string& body);
  void Triggers(int32_t part, const std::string& list, const std::string& group_by);

  TCustomMatViewGenerator& run_;
  std::string view_;
  std::vector<std::string> keys_;
  // The fields of the part being handled, replaced at each turn of the loop in Generate.
  std::vector<TMatViewField> fields_;
  // Part 0's probed columns with their Oracle types; empty until that probe has run.
  std::vector<TFieldDesc> columns_;
  // Starts as the recorded state and is cleared when the table cannot be read or has no rows,
  // which leads to a reload.
  bool applied_ = false;
};

std::string TOracleRun::From(int32_t part) const { return RelationsText(run_, part); }

bool TOracleRun::HasGroups() const { return HasGroupFields(fields_); }

// The select list; later union parts (and part 0 of a union) cast to part 0's column types,
// blobs excepted.
std::string TOracleRun::List(int32_t part) const {
  std::vector<std::string> items;
  // List runs twice for part 0 of a union. The first call, for the probe, finds columns_ empty and
  // casts nothing; the second casts to the types just learned. A view with a single part needs no
  // casts.
  const bool cast = part > 0 || run_.GetPartCount() > 1;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TMatViewField& field = fields_[i];
    // Union parts are matched by position, so the names must agree at each position, whatever
    // their case.
    if (part > 0 && !AnsiSameText(columns_.at(i).Name, field.Name)) {
      throw EqelMatViewError("Field names does not mach in union");
    }
    if (cast && i < columns_.size() && !columns_[i].IsBlob) {
      items.push_back("cast(" + field.Expression + " as " + columns_[i].SqlType + ") as " + field.Name);
    } else {
      items.push_back(field.Expression + " as " + field.Name);
    }
  }
  return JoinText(items, ",");
}

void TOracleRun::Generate() {
  IqelConnection* connection = run_.Connection();
  if (connection != nullptr && !connection->InTransaction()) connection->StartTransaction();
  keys_ = run_.ExplicitKeys(0);
  applied_ = run_.Applied();
  std::string loads;
  for (int32_t j = 0; j < run_.GetPartCount(); ++j) {
    fields_ = run_.PartFields(j, columns_.size());
    std::vector<std::string> group_expressions;
    for (const TMatViewField& field : fields_) {
      if (field.Kind == "group") group_expressions.push_back(field.Expression);
    }
    const std::string group_by =
        group_expressions.empty() ? "" : " group by " + JoinText(group_expressions, ",");
    // The condition 0=1 returns no rows, yet the query still reports its column names and types.
    std::vector<TFieldDesc> probed =
        run_.Probe("select " + List(j) + " from " + From(j) + " where 0=1 " + group_by);
    if (j == 0) {
      columns_ = std::move(probed);
      for (TFieldDesc& column : columns_) {
        CheckedIdentifier(column.Name);
        column.SqlType = OracleColumnType(column.DataType, column.Size);
      }
      // A definition recorded as applied is of no use if its table is gone or unreadable, so the
      // table is made again.
      if (applied_ && !run_.TableReadable(view_)) applied_ = false;
      if (!applied_) CreateTable();
    }
    // Built again because part 0's column types are known only now.
    const std::string list = List(j);
    std::vector<std::string> column_names;
    for (const TFieldDesc& column : columns_) column_names.push_back(column.Name);
    // Each part becomes a statement of its own inside the procedure, so a view of two parts is
    // loaded by two inserts after one delete.
    loads += "insert into " + view_ + "(" + JoinText(column_names, ",") + ")" + " select " + list +
             " from " + From(j) + " " + group_by + ";";
    Triggers(j, list, group_by);
  }
  run_.ExecuteNow("create or replace procedure reload_" + view_ + " as" + kCrLf + "begin" + kCrLf +
                      "delete from " + view_ + ";" + kCrLf + loads + kCrLf + "end;",
                  false);
  // A kept table that holds no rows is loaded like a new one; one with rows is left to its
  // triggers.
  if (applied_ && !run_.TableHasRows(view_)) applied_ = false;
  if (!applied_) run_.ExecuteNow("BEGIN reload_" + view_ + "(); END;", false);
  // Oracle commits around each DDL statement by itself, so this transaction does not make the
  // whole run undoable.
  if (connection != nullptr && connection->InTransaction()) connection->Commit();
}

void TOracleRun::CreateTable() {
  // The flag lets the drop fail, as it does when the table does not exist yet.
  run_.ExecuteNow("drop table " + view_, true);
  std::vector<std::string> definitions;
  for (const TFieldDesc& column : columns_) definitions.push_back(column.Name + " " + column.SqlType);
  run_.ExecuteNow("create table " + view_ + "(" + JoinText(definitions, ",") + ")", false);
  const std::vector<std::string> main = MainIndexFields(keys_, fields_, columns_);
  if (!main.empty()) {
    run_.ExecuteNow("create unique index idx_" + view_ + " on " + view_ + "(" + JoinText(main, ",") + ")",
                    false);
  }
  const std::vector<std::string>& lines = run_.GetSection(0, kSectionIndexes);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string lower = LowerText(lines[n]);
    // Lines marked as a key get no index here. The counter still moves on, so index names follow
    // the line's position and may have gaps.
    if (lower.find(";key") != std::string::npos) continue;
    const std::string name = "idx_" + std::to_string(n) + "_" + view_;
    const size_t unique = lower.find(";unique");
    // For view v, the line "a;b;unique" at position 1 gives "create unique index idx_1_v on
    // v(a,b)".
    std::string fields = unique == std::string::npos ? lines[n] : lines[n].substr(0, unique);
    std::replace(fields.begin(), fields.end(), ';', ',');
    const std::string sql = std::string(unique == std::string::npos ? "create index " : "create unique index ") +
                            name + " on " + view_ + "(" + fields + ")";
    try {
      run_.ExecuteNow(sql, false);
    } catch (const std::exception&) {
      // Replaces the database's error with one that quotes the definition line at fault.
      throw EqelMatViewError(Ansi("Erro na criação do índice ") + lines[n]);
    }
  }
}

// The condition that finds the view's row for the cursor row i_select. Explicit keys win over
// group fields. In SQL null = null is not true, so a group column that may be null gets a second
// test; without it a null group would never be found and would be inserted again and again.
std::string TOracleRun::KeyRow() const {
  std::vector<std::string> items;
  if (!keys_.empty()) {
    for (const std::string& k : keys_) items.push_back(k + "=i_select." + k);
    return JoinText(items, " and ");
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].Kind != "group") continue;
    const std::string& g = fields_[i].Name;
    const bool not_null = i < columns_.size() && columns_[i].NotNull != 0;
    items.push_back(not_null ? "(" + g + "=i_select." + g + ")"
                             : "(" + g + "=i_select." + g + " or (" + g + " is null and i_select." +
                                   g + " is null))");
  }
  return JoinText(items, " and ");
}

void TOracleRun::Trigger(const std::string& name, const std::string& timing,
                         const std::string& table, const std::string& body) {
  run_.ExecuteNow("DROP TRIGGER " + name, true);
  const std::string sql = "CREATE OR REPLACE TRIGGER " + name + " " + timing + " ON " + table +
                          " FOR EACH ROW " + body;
  for (int attempt = 1; attempt <= kTriggerAttempts; ++attempt) {
    // Failures are tolerated on every attempt but the last, whose error is let through. The loop
    // ends at the first success.
    if (run_.ExecuteNow(sql, attempt < kTriggerAttempts)) return;
  }
}

// Creates the four triggers of each source table in one part. The cursor recomputes the part's
// select for the single changed row, so the maintained values come from the same expressions as
// the reload.
void TOracleRun::Triggers(int32_t part, const std::string& list, const std::string& group_by) {
  const bool groups = HasGroups();
  std::vector<std::string> sets, subtracts, values;
  for (const TMatViewField& field : fields_) {
    values.push_back("i_select." + field.Name);
    const bool key = std::any_of(keys_.begin(), keys_.end(),
                                 [&](const std::string& k) { return AnsiSameText(k, field.Name); });
    // Without groups, a row of the view is overwritten, and its key columns are left out since the
    // where clause has already matched them.
    if (!groups && !key) sets.push_back(field.Name + " = i_select." + field.Name);
    if (groups && field.Kind != "group") {
      // With groups, the aggregated fields move by the row's share: a field total gives "total =
      // total + i_select.total" here and the same with a minus for removal.
      sets.push_back(field.Name + " = " + field.Name + " + i_select." + field.Name);
      subtracts.push_back(field.Name + " = " + field.Name + " - i_select." + field.Name);
    }
  }
  const std::vector<std::string>& names = run_.GetSection(part, kSectionFieldNames);
  std::string key_list = list;
  if (!keys_.empty()) {
    std::vector<std::string> items;
    for (const std::string& k : keys_) items.push_back(run_.FieldExpression(part, k, false, "", "") + " as " + k);
    key_list = JoinText(items, ",");
  }
  const std::vector<std::string>& tables = run_.GetSection(part, kSectionTables);
  for (size_t p = 0; p < tables.size(); ++p) {
    const std::string table = CheckedIdentifier(TrimText(tables[p]));
    // The blanks at both ends let the table's name match as a whole word even at the start or end
    // of the text.
    std::string from = " " + LowerText(From(part)) + " ";
    const std::string own = " " + LowerText(table) + " ";
    std::string alias;
    if (const size_t at = from.find(own); at != std::string::npos) {
      // The changed row takes the table's place, so dual supplies a single row to select from. In
      // " orders o " the result is " dual o "; " dual " is six characters long, so the alias is
      // read from offset 6 and is "o". Then "o.price" becomes ":new.price". Other tables of the
      // part stay in the text and are still read.
      from.replace(at, own.size(), " dual ");
      size_t start = at + 6;
      size_t end = start;
      while (end < from.size() && from[end] != ' ') ++end;
      alias = from.substr(start, end - start);
    }
    // The table's position and the part's number keep names apart when a table occurs more than
    // once: view v, table 0, part 1 gives "I_v_0_1".
    const std::string suffix = view_ + "_" + std::to_string(p) + "_" + std::to_string(part);
    const std::string added = ToRow("select " + list + " from " + from + group_by, alias, ":new.");
    // Tries the update first and inserts only if no row matched, so the first row of a new group
    // creates that group.
    const std::string add_body =
        std::string("declare ") + kCrLf + "cursor i_select_cursor is " + added + ";" + kCrLf +
        "begin" + kCrLf + "for i_select in i_select_cursor loop" + kCrLf + "   update " + view_ +
        " set " + JoinText(sets, ",") + " where " + KeyRow() + ";" + kCrLf +
        " if not (sql%found) then" + kCrLf + " insert into " + view_ + "(" + JoinText(names, ",") +
        ") values(" + JoinText(values, ",") + ");" + kCrLf + "end if;" + kCrLf + "end loop;" +
        kCrLf + "end;" + kCrLf;
    Trigger("I_" + suffix, "AFTER INSERT", table, add_body);
    Trigger("AU_" + suffix, "AFTER UPDATE", table, add_body);
    const std::string removed =
        ToRow("select " + key_list + " from " + from + " " + group_by, alias, ":old.");
    const std::string remove_body =
        std::string(kCrLf) + "declare" + kCrLf + " cursor i_select_cursor is " + kCrLf + removed +
        ";" + kCrLf + "begin" + kCrLf + "for i_select in i_select_cursor loop" + kCrLf +
        (groups ? " update " + view_ + " set " + JoinText(subtracts, ",") : " delete " + view_) +
        " where " + KeyRow() + ";" + kCrLf + "end loop;" + kCrLf + "end;" + kCrLf;
    Trigger("D_" + suffix, "BEFORE DELETE", table, remove_body);
    // An update is a removal followed by an addition. If a group's total is 10 and a row goes from
    // 4 to 7, this trigger leaves 6 and the AFTER UPDATE one makes it 13. Dropping either would
    // count the row twice or not at all.
    Trigger("BU_" + suffix, "BEFORE UPDATE", table, remove_body);
  }
}

}  // namespace

// Only code 1 uses the size. A code not listed raises during the probe of part 0, before the table
// is dropped.
std::string OracleColumnType(int32_t data_type, int32_t size) {
  switch (data_type) {
    case 1: return "VARCHAR(" + std::to_string(size) + ")";
    case 2: case 3: case 4: case 8: case 25: return "INTEGER";
    case 5: return "CHAR(1)";
    case 6: case 7: return "DOUBLE PRECISION";
    case 9: case 10: case 11: return "DATE";
    case 12: case 13: case 15: case 17: case 21: case 30: return "BLOB";
    case 16: case 18: case 31: return "CLOB";
    case 23: return "CHAR";
    default: throw EqelMatViewError("Data type not supported");
  }
}

void TOracleTriggerGenerator::Generate(TCustomMatViewGenerator& run) { TOracleRun(run).Generate(); }

}  // namespace qel
