/*
 * Builds a view's PostgreSQL table, trigger functions and reload function, replacing only what
 * differs from the catalogue. Generate first reads and probes all union parts, each in a short
 * transaction, and stores their select lists. It then opens one transaction that locks the source
 * tables, makes or keeps the target, creates the triggers and reload function, and loads an empty
 * target. A failure there rolls everything back. Each source table gets two triggers that rerun
 * the part's select for one row: DU_ takes the old row's share out before the change, and IU_ adds
 * the new one after it.
 */
#include "schema/materialized/postgres_trigger_generator.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {


// Serves a single generation. Its helpers read fields_, columns_ and key_columns_ directly, so
// these must be set for the right part before a helper is called.
class TPostgresRun {
 public:
  explicit TPostgresRun(TCustomMatViewGenerator& run)
      : run_(run), view_(CheckedIdentifier(run.ViewName())) {}
  void Generate();

 private:
  void Execute(const std::string& sql, bool ignore_errors = false);
  // Makes the function of the name with the source (the text between its $BODY$ quotes)
  // and, given a table, the trigger of the same name that runs it there; both are left be
  // when the catalogue holds them as that text makes them.
  void MakeFunction(const std::string& name, const std::string& source,
                    const std::string& timing = "", const std::string& table = "");
  bool MadeAsBefore(const std::string& function, const std::string& source,
                    const std::string& table);
  void CreateTable();
  void LockSources(size_t parts);
  // Fills the key columns; true when one of them may be null.
  bool ChooseKeyColumns();
  void CreateTriggers(int32_t part, const std::string& list, const std::string& group_by);
  std::string KeyRow() const;
  bool HasGroups() const;
  std::string From(int32_t part) const;
  std::string Condition(int32_t part) const;

  TCustomMatViewGenerator& run_;
  std::string view_;
  std::vector<std::string> keys_;
  // Explicit keys or, without them, the group fields. The unique index, the conflict clause and
  // KeyRow all rely on this one list.
  std::vector<std::string> key_columns_;
  // The part now being handled; HasGroups and ChooseKeyColumns look at it.
  std::vector<TMatViewField> fields_;
  // Part 0's fields name the target's columns, whichever part a trigger belongs to.
  std::vector<TMatViewField> part0_fields_;
  // What part 0's probe returned, with PostgreSQL types filled in. Later parts are cast to these.
  std::vector<TFieldDesc> columns_;
  bool table_made_ = false;
  // The view's changes run in the transaction open.
  bool one_transaction_ = false;
};

void TPostgresRun::Execute(const std::string& sql, bool ignore_errors) {
  IqelConnection* connection = run_.Connection();
  run_.BeforeStatement();
  // In the shared transaction an error goes straight up to Generate, which rolls back. Ignoring it
  // would not help: PostgreSQL refuses further statements in a transaction after one has failed.
  if (one_transaction_) {
    connection->ExecuteDDL(sql.c_str());
    return;
  }
  try {
    connection->StartTransaction();
    connection->ExecuteDDL(sql.c_str());
    connection->Commit();
  } catch (const std::exception&) {
    if (connection->InTransaction()) connection->Rollback();
    if (!ignore_errors) throw;
  }
}

// Compares the stored source with the wanted one, exact to the character. For a trigger function,
// a trigger of the same name must also run it on the given table. A missing function gives no rows
// and so false.
bool TPostgresRun::MadeAsBefore(const std::string& function, const std::string& source,
                                const std::string& table) {
  IqelConnection* connection = run_.Connection();
  bool made = false;
  if (!one_transaction_) connection->StartTransaction();
  try {
    // The source is read back and compared here: only the names go as parameters.
    ComPtr<IqelQuery> query = run_.NewQuery();
    query->SetCacheable(false);
    // PostgreSQL folds unquoted names to lower case, hence lower() on the parameters. The cast
    // cuts a source at 16000 characters, so a longer one never compares equal and is made again at
    // each run. If the table does not exist, to_regclass gives null and nothing matches.
    query->SetSQL(table.empty()
        ? "select cast(p.prosrc as varchar(16000)) from pg_proc p where p.proname = lower(:f)"
        : "select cast(p.prosrc as varchar(16000)) from pg_proc p join pg_trigger g on "
          "g.tgfoid = p.oid where p.proname = lower(:f) and g.tgname = lower(:g) and "
          "g.tgrelid = to_regclass(:t)");
    query->Prepare();
    ComPtr<IqelParams> params;
    query->GetParams(params.Receive());
    const std::vector<std::string> values{function, function, table};
    // Without a table the query has one parameter and only the first value is used. With one, the
    // function's name fills both of the first two, since function and trigger share it.
    for (int32_t i = 0; i < params->GetCount() && i < 3; ++i)
      SetParam(params.Get(), i, TFieldType::kString, VarData(values[static_cast<size_t>(i)]));
    query->Open();
    ComPtr<IqelFields> fields;
    query->GetFields(fields.Receive());
    // Several functions may carry the same name; one with the wanted source is enough.
    for (; !query->Eof() && !made; query->MoveBy(1)) made = ColumnText(fields.Get(), 0) == source;
    query->Close();
  } catch (const std::exception&) {
    // An error has already spoiled the shared transaction, so it must go up. In a transaction of
    // its own it only means the function is made again.
    if (one_transaction_) throw;
    made = false;
  }
  if (!one_transaction_ && connection->InTransaction()) connection->Rollback();
  return made;
}

void TPostgresRun::MakeFunction(const std::string& name, const std::string& source,
                                const std::string& timing, const std::string& table) {
  // Nothing is executed and no change is reported when the catalogue already agrees, so repeating
  // a run on an unchanged view leaves its functions alone.
  if (MadeAsBefore(name, source, table)) return;
  run_.Changed();
  Execute("CREATE OR REPLACE FUNCTION " + name + "() RETURNS " +
          (table.empty() ? "void" : "TRIGGER") + " AS $BODY$" + source + "$BODY$ LANGUAGE 'plpgsql';");
  if (table.empty()) return;
  // A plain create trigger fails if the name is taken on that table, so the old one goes first.
  // Both happen in the shared transaction, and other sessions never see the table without its
  // trigger.
  Execute("drop trigger if exists " + name + " on " + table);
  Execute("create trigger " + name + " " + timing + " ON " + table +
          " FOR EACH ROW EXECUTE PROCEDURE " + name + "()");
}

std::string TPostgresRun::From(int32_t part) const { return RelationsText(run_, part); }

// Gives an empty string when the section has no lines; callers test for that to leave out the
// where clause or its extra condition.
std::string TPostgresRun::Condition(int32_t part) const {
  std::string text;
  for (const std::string& line : run_.GetSection(part, kSectionCondition)) text += line + "\n";
  return text;
}

bool TPostgresRun::HasGroups() const { return HasGroupFields(fields_); }

// The view's parts are read and probed first; then what changes (the target, its
// triggers and functions, the reload) changes in one transaction, so that a writer of a
// source table waits for it and never finds the target missing or half made.
void TPostgresRun::Generate() {
  keys_ = run_.ExplicitKeys(0);
  struct TPart {
    std::vector<TMatViewField> fields;
    std::string list;
    std::string group_by;
  };
  std::vector<TPart> parts;
  bool keep = false;
  for (int32_t j = 0; j < run_.GetPartCount(); ++j) {
    fields_ = run_.Fields(j);
    // Checked before the loop below, which reads columns_ at the same positions as fields_.
    if (j > 0 && fields_.size() != columns_.size()) {
      throw EqelMatViewError(
          "Number of fields differing in Union. All union parts must have the same field "
          "count!");
    }
    std::vector<std::string>& groups = run_.GetSection(j, kSectionGroupNames);
    std::vector<std::string>& names = run_.GetSection(j, kSectionFieldNames);
    // Both lists are filled afresh from the parsed fields, and CreateTriggers later takes its
    // insert columns from the names.
    groups.clear();
    names.clear();
    std::vector<std::string> items, positions;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const TMatViewField& field = fields_[i];
      CheckedIdentifier(field.Name);
      if (j == 0) {
        // Part 0 decides the types, so there is nothing to cast to yet.
        items.push_back(field.Expression + " as " + field.Name);
      } else {
        if (!AnsiSameText(columns_[i].Name, field.Name)) {
          throw EqelMatViewError("Field names does not mach in union");
        }
        items.push_back("cast(" + field.Expression + " as " + columns_[i].SqlType + ") as " +
                        field.Name);
      }
      if (field.Kind == "group") {
        // Grouping goes by position in the select list, counted from 1. Fields region (group),
        // total (sum) and year (group) give " group by 1,3".
        positions.push_back(std::to_string(i + 1));
        groups.push_back(field.Name);
      }
      names.push_back(field.Name);
    }
    const std::string list = JoinText(items, ",");
    const std::string group_by = positions.empty() ? "" : " group by " + JoinText(positions, ",");
    run_.Connection()->StartTransaction();
    std::vector<TFieldDesc> probed;
    try {
      // The false condition yields the column types without reading rows, and a mistake in the
      // definition shows up here, before anything has been changed.
      probed = ProbeColumns(run_, "select " + list + " from " + From(j) + " where 0=1 " + group_by);
    } catch (const std::exception&) {
      run_.Connection()->Rollback();
      throw;
    }
    run_.Connection()->Commit();
    if (j == 0) {
      part0_fields_ = fields_;
      columns_ = std::move(probed);
      for (TFieldDesc& column : columns_) {
        // Must happen before the next part is handled, since its casts use these types.
        column.SqlType = PostgresColumnType(column.DataType, column.Size);
      }
      // An applied definition keeps its target and rows; a target that cannot be read is
      // made again.
      keep = run_.Applied() && run_.TableReadable(view_);
      // Checking the target may leave a transaction open; it is closed so that the next
      // StartTransaction begins a new one.
      if (run_.Connection()->InTransaction()) run_.Connection()->Rollback();
    }
    parts.push_back({fields_, list, group_by});
  }
  // The rows are looked at only when the target is kept; a target about to be made is empty
  // anyway.
  const bool empty = !keep || !run_.TableHasRows(view_);
  std::vector<std::string> column_names;
  for (const TFieldDesc& column : columns_) column_names.push_back(column.Name);
  std::string load = "insert into " + view_ + "(" + JoinText(column_names, ",") + ")";
  IqelConnection* connection = run_.Connection();
  connection->StartTransaction();
  one_transaction_ = true;
  try {
    // Comes before every change. The locks last until the commit, so no write can slip in between
    // the loading of the target and the new triggers taking effect.
    LockSources(parts.size());
    if (keep) {
      fields_ = parts[0].fields;
      // A kept target already has its index, so only the list of key columns is needed here and
      // the result is ignored.
      ChooseKeyColumns();
    } else {
      fields_ = parts[0].fields;
      CreateTable();
    }
    for (size_t j = 0; j < parts.size(); ++j) {
      const int32_t part = static_cast<int32_t>(j);
      // Set again for each part because CreateTriggers asks HasGroups, which reads fields_.
      fields_ = parts[j].fields;
      const std::string condition = Condition(part);
      // All parts go into a single insert: a view of two parts becomes "insert into v(...) select
      // ... union all select ...".
      load += std::string(j == 0 ? "" : " union all ") + " select " + parts[j].list + " from " +
              From(part) + (condition.empty() ? "" : " where " + condition) + " " +
              parts[j].group_by;
      CreateTriggers(part, parts[j].list, parts[j].group_by);
    }
    // The function empties the target before loading it, so it can be run again without doubling
    // rows. It must exist before the select that calls it below.
    MakeFunction("reload_" + view_, std::string(" ") + kCrLf + "begin" + kCrLf + "truncate " +
                                        view_ + ";" + kCrLf + load + ";" + kCrLf + "return;" + "end; ");
    // A target made anew is a change of the run; reloading an empty one (a database
    // without rows to sum) is not.
    if (table_made_) run_.Changed();
    if (empty) Execute("select reload_" + view_ + "()");
    one_transaction_ = false;
    connection->Commit();
  } catch (...) {
    // DDL in PostgreSQL is transactional, so the rollback brings back the old table, triggers and
    // functions together.
    one_transaction_ = false;
    if (connection->InTransaction()) connection->Rollback();
    throw;
  }
}

// The source tables take writes again once the view is made: a writer waits instead of
// writing rows the reload would not see and the old triggers would not sum.
void TPostgresRun::LockSources(size_t parts) {
  for (size_t j = 0; j < parts; ++j) {
    for (const std::string& table : run_.GetSection(static_cast<int32_t>(j), kSectionTables)) {
      // This mode blocks writers and other runs that ask for the same lock, while plain reads go
      // on. A table used by several parts is locked more than once, which does no harm within one
      // transaction.
      Execute("lock table " + CheckedIdentifier(TrimText(table)) + " in share row exclusive mode");
    }
  }
}

void TPostgresRun::CreateTable() {
  Execute("drop table if exists " + view_);
  std::vector<std::string> definitions;
  for (const TFieldDesc& column : columns_) {
    definitions.push_back(CheckedIdentifier(column.Name) + " " + column.SqlType);
  }
  Execute("create table " + view_ + "(" + JoinText(definitions, ",") + ")");
  table_made_ = true;
  // The triggers' "on conflict" clause needs a unique index over exactly these columns. An
  // ordinary unique index treats nulls as different from each other, so a null group would get a
  // new row at each insert instead of being added to.
  const bool nullable = ChooseKeyColumns();
  // A group whose value is null is one row of the view, as group by makes it.
  Execute("create unique index idx_" + view_ + " on " + view_ + "(" +
          JoinText(key_columns_, ",") + ")" + (nullable ? " nulls not distinct" : ""));
  const std::vector<std::string>& lines = run_.GetSection(0, kSectionIndexes);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string lower = LowerText(lines[n]);
    // The position n still counts skipped lines, so the index names keep to the line numbers of
    // the section.
    if (lower.find(";key") != std::string::npos) continue;
    const std::string name = "idx_" + std::to_string(n) + "_" + view_;
    const size_t unique = lower.find(";unique");
    if (unique != std::string::npos) {
      Execute("create unique index " + name + " on " + view_ + "(" + lines[n].substr(0, unique) + ")");
    } else {
      std::string fields = lines[n];
      std::replace(fields.begin(), fields.end(), ';', ',');
      Execute("create index " + name + " on " + view_ + "(" + fields + ")");
    }
  }
}

// Expects fields_ to hold part 0's fields, because it pairs them with columns_ by position.
// Columns that cannot be null come first: with region nullable and year not, the list is year,
// region and the result is true.
bool TPostgresRun::ChooseKeyColumns() {
  key_columns_.clear();
  bool nullable = false;
  if (!keys_.empty()) {
    key_columns_ = keys_;
  } else {
    for (const bool not_null : {true, false}) {
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].Kind == "group" && (columns_[i].NotNull != 0) == not_null) {
          key_columns_.push_back(fields_[i].Name);
          nullable = nullable || !not_null;
        }
      }
    }
  }
  // Without a key there is no way to find the view's row that belongs to a source row, so the view
  // is refused and the transaction undone.
  if (key_columns_.empty()) {
    throw EqelMatViewError("Materialized view " + view_ + " has neither keys nor group fields");
  }
  return nullable;
}

// Matches the view's row with arow, the trigger's loop record. "is not distinct from" is true for
// two nulls, where "=" is not. Columns known to be not null keep "=", which PostgreSQL can answer
// from the index. A key missing from columns_ is treated as nullable.
std::string TPostgresRun::KeyRow() const {
  std::vector<std::string> items;
  for (const std::string& k : key_columns_) {
    size_t i = 0;
    while (i < columns_.size() && !AnsiSameText(columns_[i].Name, k)) ++i;
    const bool not_null = i < columns_.size() && columns_[i].NotNull != 0;
    items.push_back(not_null ? "(" + k + "=arow." + k + ")"
                             : "(" + k + " is not distinct from arow." + k + ")");
  }
  return JoinText(items, " and ");
}

// Writes two trigger functions for each source table of a part. Both loop over the part's select,
// narrowed to the changed row by the table's unique field, so joins and conditions apply as they
// do in the reload.
void TPostgresRun::CreateTriggers(int32_t part, const std::string& list,
                                  const std::string& group_by) {
  const std::string condition = Condition(part);
  // The parentheses keep an "or" inside the condition: without them "id=new.id and a=1 or b=2"
  // would also pick up every row with b=2.
  const std::string and_condition = condition.empty() ? "" : " and (" + condition + ")";
  const std::vector<std::string>& names = run_.GetSection(part, kSectionFieldNames);
  std::vector<std::string> values, updates, subtracts;
  for (const TMatViewField& field : part0_fields_) {
    values.push_back("arow." + field.Name);
    const bool key = std::any_of(key_columns_.begin(), key_columns_.end(),
                                 [&](const std::string& k) { return AnsiSameText(k, field.Name); });
    if (HasGroups() && field.Kind != "group") {
      // "excluded" is the row the insert proposed. If the view holds total 10 and the new row
      // brings 5, the conflict branch stores 15. The view's name before the dot tells the stored
      // value from the proposed one.
      updates.push_back(field.Name + " = " + view_ + "." + field.Name + " + excluded." + field.Name);
      subtracts.push_back(field.Name + " = " + field.Name + " - arow." + field.Name);
    } else if (!HasGroups() && !key) {
      // Without groups the new values replace the old. Keys are left out, as they already match.
      updates.push_back(field.Name + " = excluded." + field.Name);
    }
  }
  // If every field is a key there is nothing to update, and a conflict means the row is already
  // there.
  const std::string upsert =
      "  insert into " + view_ + "(" + JoinText(names, ",") + ") values(" + JoinText(values, ",") +
      ") on conflict (" + JoinText(key_columns_, ",") + ") do " +
      (updates.empty() ? "nothing" : "update set " + JoinText(updates, ",")) + ";" + kCrLf;
  // A grouped row may still stand for other source rows, so only this row's share is subtracted;
  // without groups the view's row itself is deleted.
  const std::string remove =
      HasGroups() ? "   update " + view_ + " set " + JoinText(subtracts, ",") + " where " + KeyRow() +
                        ";" + kCrLf
                  : "   delete from " + view_ + " where " + KeyRow() + ";" + kCrLf;
  // Every trigger of the view first takes the view's own lock for the rest of its
  // transaction: one lock, so writers that change rows of several groups (an update that
  // moves a row to another group, a transaction of several statements) wait for each
  // other in turn instead of locking the groups' rows in opposite orders.
  const std::string lock = "perform pg_advisory_xact_lock(hashtext('qelsys_matview_" +
                           LowerText(view_) + "'));" + kCrLf;
  const std::vector<std::string>& tables = run_.GetSection(part, kSectionTables);
  for (size_t p = 0; p < tables.size(); ++p) {
    const std::string table = CheckedIdentifier(TrimText(tables[p]));
    // The trigger finds the changed row again through one field, so a table without a unique index
    // on a single field cannot be a source.
    const std::string pk = run_.GetSingleKeyField(table);
    if (pk.empty()) {
      throw EqelMatViewError("Source table " + table + " of materialized view " + view_ +
                             " has no single-field unique index");
    }
    CheckedIdentifier(pk);
    const std::string key_expression = run_.FieldExpression(part, pk, false, "", "");
    const std::string suffix = view_ + "_" + std::to_string(p) + "_" + std::to_string(part);
    // The select reads the source table itself and sees the new row only once it has been written,
    // hence an AFTER trigger.
    const std::string added =
        std::string("declare") + kCrLf + "arow record;" + kCrLf + "begin" + kCrLf + lock +
        " for arow in select " + list + " from " + From(part) + " where " + key_expression +
        "=new." + pk + " " + and_condition + " " + group_by + " loop " + kCrLf + upsert +
        "end loop;" + kCrLf + "return new;" + kCrLf + "end;" + kCrLf;
    // The blanks around the text are part of the source that MadeAsBefore compares. A change of a
    // single character in these templates makes the functions be created again at the next run.
    MakeFunction("IU_" + suffix, "  " + added + " ", "AFTER INSERT OR UPDATE", table);
    // Runs BEFORE the change, while the old row can still be selected. A BEFORE trigger that
    // returns null cancels the operation, and "new" is null in a delete, so that case returns old.
    // Moving a row with quantity 3 from group N to group S with 5 takes 3 from N here, then IU_
    // adds 5 to S.
    const std::string removed =
        std::string("declare") + kCrLf + "arow record;" + kCrLf + "begin" + kCrLf + lock +
        "for arow in select " + list + " from " + From(part) + " where " + key_expression +
        "=old." + pk + " " + and_condition + " " + group_by + " loop " + kCrLf + remove +
        "end loop;" + kCrLf + "if TG_OP = 'DELETE' then return old; end if;" + kCrLf +
        "return new;" + kCrLf + "end;" + kCrLf;
    MakeFunction("DU_" + suffix, " " + removed + " ", "BEFORE DELETE OR UPDATE", table);
  }
}

}  // namespace

// Only the text type of code 1 uses the size. A code not listed raises while part 0 is being
// handled, before the transaction that changes the view is opened. The set differs from Oracle's:
// code 5 has a type there and raises here.
std::string PostgresColumnType(int32_t data_type, int32_t size) {
  switch (data_type) {
    case 1: return "varchar(" + std::to_string(size) + ")";
    case 2: case 3: case 4: return "int";
    case 6: return "numeric(15,7)";
    // The sum of integers and of numerics: without a type the table could not be made.
    case 25: return "bigint";
    case 8: return "numeric";
    case 9: return "date";
    case 10: case 11: return "timestamptz";
    case 15: return "bytea";
    case 16: return "text";
    default: throw EqelMatViewError("Data type not supported");
  }
}

void TPostgresTriggerGenerator::Generate(TCustomMatViewGenerator& run) {
  // A new run object for each call, so nothing carries over from one view to the next.
  TPostgresRun(run).Generate();
}

}  // namespace qel
