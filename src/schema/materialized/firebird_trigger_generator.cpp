/*
 * Turns the definition of a materialized view into Firebird SQL: a target table, triggers on the
 * source tables that keep it in step, and a procedure that refills it. One TFirebirdRun works
 * through the union parts in order: it reads the part's fields, probes the select for column types
 * and builds the triggers from them, and part 0 also defines the table. Finished pieces go to the
 * TCustomMatViewGenerator through its Add methods, while stale rows and columns are removed at
 * once through ExecuteNow. In transaction mode the triggers append numbered rows instead, which a
 * view aggregates and a compaction procedure folds together.
 */
#include "schema/materialized/firebird_trigger_generator.h"

#include <algorithm>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {


// A plain prefix test: a longer word that begins with the given one passes too.
bool StartsWithWord(const std::string& text, const std::string& word) {
  return AnsiStartsText(text, word);
}

// The count is capped at the length of the text, so a short or empty text ends up empty instead of
// the subtraction wrapping around.
void CutLast(std::string& text, size_t count) {
  text.erase(text.size() - std::min(count, text.size()));
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& x) { return AnsiSameText(x, item); });
}

// The state of one generation run. keys_ and single_ are set once, while fields_, columns_,
// group_by_, select_items_ and part_ are replaced for each union part, so the helpers give the
// text for the part at hand. The generator is held by reference and must outlive this object.
class TFirebirdRun {
 public:
  explicit TFirebirdRun(TCustomMatViewGenerator& run) : run_(run) {}
  void Generate();

 private:
  void ReadFields(int32_t part);
  std::string ValueOf(const TMatViewField& field) const;
  std::vector<std::string> LoadItems(bool probe) const;
  std::string LoadList(bool probe) const { return JoinText(LoadItems(probe), ","); }
  std::string GroupBy() const;
  void Probe(const std::string& list);
  void DefineTable();
  void DropStaleColumns(const TdicTableDef& table);
  std::vector<std::pair<std::string, std::string>> Dependants(const std::string& object,
                                                              const std::string& column);
  void DropOwned(const std::string& kind, const std::string& name);
  std::vector<std::string> SelectItems() const;
  std::string KeyMatch() const;
  std::string Declare() const;
  const TFieldDesc* Column(const std::string& name) const;
  std::string Changed(const std::vector<std::string>& source_columns) const;
  std::string SourceWhere(int32_t part, const std::string& table, const std::string& row) const;
  std::string Into() const;
  std::string InsertStatement(bool pass1) const;
  void InsertTriggers(int32_t part, bool pass1, int32_t index, const TMatViewField* extreme);
  void DeleteTriggers(int32_t part, bool pass1);
  void Compaction();
  void Reload();
  bool HasGroups() const;
  std::string FirstCondition(int32_t part) const;
  std::string From(int32_t part) const;
  std::string TriggerName(const std::string& kind, const std::string& prefix, size_t table,
                          int32_t part) const;

  TCustomMatViewGenerator& run_;
  std::vector<std::string> keys_;
  // True for one part over one table. The trigger selects pin one source row by its key, so they
  // can then do without aggregates and without a group by.
  bool single_ = false;
  // Set by ReadFields and kept for the later parts. Changes are then written as new rows numbered
  // in trans_id_interno instead of updates in place; a null number marks a row that is already
  // folded.
  bool transaction_ = false;
  // The table written to: the view's own name, or that name with "I" in front in transaction mode,
  // because Compaction gives the plain name to an SQL view. SALES becomes ISALES.
  std::string target_;
  std::string tid_sequence_;
  std::vector<TMatViewField> fields_;
  // Kept because fields_ is replaced by each part: ReadFields checks the field count of later
  // parts against it, and Compaction takes its names and kinds from it.
  std::vector<TMatViewField> part0_fields_;
  // The columns of the latest probe in field order, with trans_id_interno last in transaction
  // mode, so index i fits fields_[i]. While a later part is being read, it still holds the columns
  // of the part before, which LoadItems compares with and casts to.
  std::vector<TFieldDesc> columns_;
  std::string select_list_;
  std::vector<std::string> select_items_;
  std::string reload_text_;
  std::string group_by_;
  int32_t part_ = 0;
};

// The order matters: ReadFields decides transaction_, which decides target_, and the probe fills
// columns_, on which the table and the trigger texts rest. Compaction and Reload come last because
// they need the state gathered over the parts.
void TFirebirdRun::Generate() {
  keys_ = run_.ExplicitKeys(0);
  single_ = run_.GetPartCount() == 1 && run_.GetSection(0, kSectionTables).size() == 1;
  CheckedIdentifier(run_.ViewName());
  for (int32_t j = 0; j < run_.GetPartCount(); ++j) {
    part_ = j;
    ReadFields(j);
    if (j == 0) part0_fields_ = fields_;
    const std::string load_list = LoadList(false);
    std::string probe_list = LoadList(true);
    group_by_ = GroupBy();
    target_ = transaction_ ? "I" + run_.ViewName() : run_.ViewName();
    if (transaction_) probe_list += "  , 0 as trans_id_interno ";
    Probe("select first 1 " + probe_list + " from " + From(j));
    std::vector<std::string> names;
    for (const TFieldDesc& column : columns_) {
      // The reload leaves trans_id_interno out, so the rows it inserts have null there and count
      // as folded rows, which Compaction updates and does not delete.
      if (!(transaction_ && AnsiSameText(column.Name, "trans_id_interno"))) {
        names.push_back(column.Name);
      }
    }
    const std::string condition = FirstCondition(j);
    reload_text_ += "insert into " + target_ + "(" + JoinText(names, ",") + ")" + " select " +
                    load_list + " from " + From(j) +
                    (condition.empty() ? "" : " where " + condition) + " " + group_by_ + ";";
    select_items_ = LoadItems(false);
    if (j == 0) {
      DefineTable();
      // The first part of a union casts its items to the probed column types, and a single-table
      // view also drops its aggregates. Later parts keep the list from LoadItems.
      if (run_.GetPartCount() > 1 || single_) select_items_ = SelectItems();
    }
    select_list_ = JoinText(select_items_, ",");
    // This call comes before DeleteTriggers because, in transaction mode, it creates the sequence
    // whose name the insert statements of the delete triggers also use.
    InsertTriggers(j, false, 0, nullptr);
    int32_t extreme = 0;
    for (const TMatViewField& field : fields_) {
      if (field.Kind != "max" && field.Kind != "maxlp" && field.Kind != "min" &&
          field.Kind != "minlp") {
        continue;
      }
      // Each min or max field gets its own set of triggers, since its update has a condition of
      // its own and cannot share a statement with the sums. In transaction mode the extremes are
      // worked out by the view and by Compaction instead.
      if (!transaction_) InsertTriggers(j, true, extreme, &field);
      ++extreme;
    }
    DeleteTriggers(j, false);
    DeleteTriggers(j, true);
  }
  if (transaction_) Compaction();
  Reload();
}

std::string TFirebirdRun::From(int32_t part) const { return RelationsText(run_, part); }

std::string TFirebirdRun::FirstCondition(int32_t part) const {
  const std::vector<std::string>& lines = run_.GetSection(part, kSectionCondition);
  return lines.empty() ? "" : lines.front();
}

bool TFirebirdRun::HasGroups() const { return HasGroupFields(fields_); }

// Besides filling fields_, this rewrites the group name and field name sections of the part, which
// Into and InsertStatement read back later. It must therefore run before any text of the part is
// built.
void TFirebirdRun::ReadFields(int32_t part) {
  std::vector<TMatViewField> fields = run_.Fields(part);
  if (part > 0 && fields.size() != part0_fields_.size()) {
    throw EqelMatViewError(
        "Number of fields differing in Union. All union parts must have the same field count!");
  }
  std::vector<std::string>& groups = run_.GetSection(part, kSectionGroupNames);
  std::vector<std::string>& names = run_.GetSection(part, kSectionFieldNames);
  groups.clear();
  names.clear();
  for (TMatViewField& field : fields) {
    CheckedIdentifier(field.Name);
    // The trigger builders later compare with "current_timestamp" by exact, case-sensitive
    // equality, so the text stored here has to stay spelled the same as it is there.
    if (AnsiSameText(field.Expression, "CURRENT_DATE")) field.Expression = "current_timestamp";
    if (IsSequenceExpression(field.Expression)) field.Kind = "sequence";
    const std::string& kind = field.Kind;
    if (run_.NewAggregation() && (kind == "sum" || kind == "rsum" || kind == "min" ||
                                  kind == "max" || kind == "minlp")) {
      transaction_ = true;
    }
    if (kind == "group") groups.push_back(field.Name);
    names.push_back(field.Name);
  }
  fields_ = std::move(fields);
}

std::string TFirebirdRun::ValueOf(const TMatViewField& field) const {
  return field.Kind == "sequence" ? " next value for " + SequenceOf(field, target_)
                                  : field.Expression;
}

// Builds the "value as name" items. For a probe a sequence becomes 0, so that looking up types
// draws no number from it, and aggregates are stripped, so that the probe statement needs no group
// by.
std::vector<std::string> TFirebirdRun::LoadItems(bool probe) const {
  std::vector<std::string> list;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TMatViewField& field = fields_[i];
    std::string value = probe ? (field.Kind == "sequence" ? "0"
                                                          : StripAggregate(field.Expression,
                                                                           field.Kind))
                              : ValueOf(field);
    if (part_ > 0) {
      // columns_ still belongs to the previous part here, so a later part must give the same names
      // in the same positions; A,B followed by B,A is refused.
      if (i >= columns_.size() || !AnsiSameText(columns_[i].Name, field.Name)) {
        throw EqelMatViewError("Field names does not mach in union");
      }
      if (columns_[i].IsBlob) value = "cast(" + value + " as " + columns_[i].SqlType + ")";
    }
    list.push_back(value + " as " + field.Name);
  }
  return list;
}

std::string TFirebirdRun::GroupBy() const {
  std::vector<std::string> groups;
  for (const TMatViewField& field : fields_) {
    if (field.Kind == "group") groups.push_back(field.Expression);
  }
  return groups.empty() ? "" : " group by " + JoinText(groups, ",");
}

void TFirebirdRun::Probe(const std::string& sql) {
  columns_ = ProbeColumns(run_, sql);
  for (TFieldDesc& column : columns_) {
    // Folded rows carry null in this column, so it must not be made not-null, whatever the probe
    // reports for the literal 0.
    if (AnsiSameText(column.Name, "trans_id_interno")) column.NotNull = 0;
    column.SqlType = FirebirdColumnType(column.DataType, column.Size);
    column.Precision = 0;
  }
}

void TFirebirdRun::DefineTable() {
  TdicTableDef table = TargetTable(columns_);
  const std::vector<std::string> main = MainIndexFields(keys_, fields_, columns_);
  if (!main.empty()) {
    TdicIndexDef index;
    index.Name = "idx_" + ShortName(target_);
    index.Fields = JoinText(main, ";");
    // In transaction mode several rows can share one key until they are compacted, for example a
    // folded row and two numbered ones, so a unique index would refuse the triggers' inserts.
    SetFlag(index.Flags, kIndexUnique, !transaction_);
    table.Indexes.push_back(std::move(index));
  }
  AddSectionIndexes(run_, target_, table);
  // Rows made by another definition go before the table step changes the target's columns
  // (a column that may not be null is refused over rows that lack it); the reload, run
  // for an empty target, fills it by the new definition.
  if (!run_.Applied() && run_.TableHasRows(target_))
    run_.ExecuteNow("delete from " + CheckedIdentifier(target_), false);
  if (!run_.Applied()) DropStaleColumns(table);
  run_.AddTable(target_, table, transaction_);
}

// A column of the target that the new definition lacks goes, with the view's own objects
// that read it (the patcher makes them again by the new definition): left behind, a column
// that may not be null would refuse every write of the source tables.
void TFirebirdRun::DropStaleColumns(const TdicTableDef& table) {
  const std::string target = AnsiUpperCase(CheckedIdentifier(target_));
  // A target that cannot be read has no columns to compare, which is the case on the first run,
  // before the table exists.
  if (!run_.TableReadable(target)) return;
  // A column whose type the new definition changes goes too (Firebird converts no BIGINT
  // to INTEGER): the table step makes it again by the new definition.
  for (const TFieldDesc& live : run_.Probe("select first 0 * from " + target)) {
    const std::string& column = live.Name;
    // A column stays if its name and type code agree, and for code 1, the VARCHAR code, its size
    // as well. A change from VARCHAR(20) to VARCHAR(30) thus drops the column, and its contents go
    // with it.
    const bool kept = std::any_of(table.Fields.begin(), table.Fields.end(), [&](const TdicFieldDef& f) {
      return AnsiSameText(f.Name, column) && f.Datatype == live.DataType &&
             (f.Datatype != 1 || f.Size == live.Size);
    });
    if (kept) continue;
    // Firebird refuses to drop a column that other objects still depend on, so the dependants go
    // first.
    for (const auto& [name, kind] : Dependants(target, column)) DropOwned(kind, name);
    run_.ExecuteNow("alter table " + target + " drop " + column, false);
    run_.Changed();
  }
}

// The views (1), triggers (2) and procedures (5) that read the object (its column, when
// one is given), by name and kind.
std::vector<std::pair<std::string, std::string>> TFirebirdRun::Dependants(const std::string& object,
                                                                         const std::string& column) {
  std::vector<std::pair<std::string, std::string>> found;
  // The test that the two names differ leaves out an object that refers to itself, such as a
  // recursive procedure, on which DropOwned would otherwise recurse without end.
  const std::string base =
      "select distinct rdb$dependent_name from rdb$dependencies where rdb$depended_on_name = '" +
      CheckedIdentifier(object) + "'" +
      (column.empty() ? "" : " and rdb$field_name = '" + CheckedIdentifier(column) + "'") +
      " and rdb$dependent_name <> rdb$depended_on_name and rdb$dependent_type = ";
  for (const auto& [type, kind] : {std::pair<const char*, const char*>{"2", "trigger"},
                                   {"1", "view"}, {"5", "procedure"}}) {
    for (const std::string& name : run_.Names(base + type)) found.emplace_back(name, kind);
  }
  return found;
}

// Drops one of the patcher's own objects, after what reads it; refuses (naming it) one
// the patcher did not make.
void TFirebirdRun::DropOwned(const std::string& kind, const std::string& name) {
  const std::string upper = AnsiUpperCase(CheckedIdentifier(name));
  // The ownership check comes before the drop, so an object not recorded in qelsys_activity stops
  // the run with an exception instead of being removed.
  if (run_.Names("select tablename from qelsys_activity where code between 101 and 104 and "
                 "upper(tablename) = '" + upper + "'")
          .empty()) {
    throw Exception("The " + kind + " " + name + " reads a column the materialized view " +
                    target_ + " no longer has, and the dictionary does not own it");
  }
  // Nothing is looked up for a trigger, as no other object reads from one. Views and procedures
  // can be nested, so their own dependants are dropped first, by recursion and under the same
  // ownership check.
  if (kind != "trigger") {
    for (const auto& [dependant, dependant_kind] : Dependants(upper, "")) DropOwned(dependant_kind, dependant);
  }
  run_.ExecuteNow("drop " + kind + " " + upper, true);
}

// Casts each value to the type the probe found, so that the selected value and the table column
// agree in type; blobs stay uncast. The lookup by index relies on fields and probed columns being
// in the same order.
std::vector<std::string> TFirebirdRun::SelectItems() const {
  std::vector<std::string> items;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TMatViewField& field = fields_[i];
    if (field.Kind == "sequence") {
      items.push_back("next value for " + SequenceOf(field, target_) + " as " + field.Name);
      continue;
    }
    const std::string e = single_ ? StripAggregate(field.Expression, field.Kind) : field.Expression;
    const TFieldDesc& column = columns_.at(i);
    items.push_back((column.IsBlob ? e : "cast(" + e + " as " + column.SqlType + ")") + " as " +
                    field.Name);
  }
  return items;
}

// Returns null for an unknown name. The pointer leads into columns_, so it does not survive the
// next probe.
const TFieldDesc* TFirebirdRun::Column(const std::string& name) const {
  for (const TFieldDesc& column : columns_) {
    if (AnsiSameText(column.Name, name)) return &column;
  }
  return nullptr;
}

// The condition that finds the target row for the values held in the trigger's variables. Explicit
// keys win over group fields. A group field that may be null is compared with "is not distinct
// from", because "G = :G" is not true when both are null and the row of the null group would be
// missed.
std::string TFirebirdRun::KeyMatch() const {
  std::vector<std::string> items;
  if (!keys_.empty()) {
    for (const std::string& k : keys_) items.push_back(k + "=:" + k);
    return JoinText(items, " and ");
  }
  for (const TMatViewField& field : fields_) {
    if (field.Kind != "group") continue;
    const TFieldDesc* column = Column(field.Name);
    const std::string& g = field.Name;
    items.push_back(column != nullptr && column->NotNull ? "(" + g + " = :" + g + ")"
                                                         : "(" + g + " is not distinct from :" + g + ")");
  }
  return JoinText(items, " and ");
}

// One variable per probed column, named like the column, so that ":NAME" in the other texts refers
// to it. In transaction mode this also declares trans_id_interno, which the compaction procedure
// needs.
std::string TFirebirdRun::Declare() const {
  std::string text;
  for (const TFieldDesc& column : columns_) {
    text += "declare variable " + column.Name + " " + column.SqlType + ";" + kCrLf;
  }
  return text;
}

// The condition under which an update trigger does its work: some source column read by the view's
// expressions or by its condition has changed. Names that are not columns of this table are
// skipped. The binary search needs source_columns sorted and in upper case.
std::string TFirebirdRun::Changed(const std::vector<std::string>& source_columns) const {
  std::vector<std::string> referenced;
  CollectVariables(FirstCondition(part_), referenced);
  for (const TMatViewField& field : fields_) {
    if (field.Kind != "sequence") CollectVariables(field.Expression, referenced);
  }
  std::string text;
  for (const std::string& name : referenced) {
    const std::string c = ColumnPart(name);
    if (!std::binary_search(source_columns.begin(), source_columns.end(), AnsiUpperCase(c))) {
      continue;
    }
    const TFieldDesc* column = Column(c);
    // With a null on either side "<>" yields null and the change would go unnoticed, so the plain
    // form is kept for names that the view has as a not-null column.
    text += column != nullptr && column->NotNull
                ? "(new." + c + "<>" + "old." + c + ") or "
                : "(new." + c + " is distinct from " + "old." + c + ") or ";
  }
  // Without a column the view reads, any change refreshes it.
  if (text.empty()) return "1=1";
  // Removes the last "or ": "(new.A<>old.A) or " becomes "(new.A<>old.A) ".
  CutLast(text, 3);
  return text;
}

// Narrows the view's select to the rows that come from one source row, by joining the view's
// condition with the unique key of the table. For the key ID, the row "new" and the expression
// O.ID this gives "(condition) and O.ID=new.ID". Without a key the row cannot be singled out, so
// the definition is refused.
std::string TFirebirdRun::SourceWhere(int32_t part, const std::string& table,
                                      const std::string& row) const {
  const std::vector<std::string> source_keys = run_.GetKeyFields(table);
  if (source_keys.empty()) {
    throw EqelMatViewError("Source table " + table + " of materialized view " +
                           run_.ViewName() + " has no unique index");
  }
  std::string where;
  const std::string condition = FirstCondition(part);
  if (!condition.empty()) where = "(" + condition + ")";
  if (!where.empty()) where += " and ";
  std::vector<std::string> items;
  for (const std::string& k : source_keys) {
    CheckedIdentifier(k);
    items.push_back(run_.FieldExpression(part, k, false, "", "") + "=" + row + "." + k);
  }
  return where + JoinText(items, " and ");
}

// The variables follow the order of the field name section, which must be that of the select list,
// since "into" assigns by position.
std::string TFirebirdRun::Into() const {
  std::vector<std::string> names;
  for (const std::string& name : run_.GetSection(part_, kSectionFieldNames)) names.push_back(":" + name);
  return " into " + JoinText(names, ",");
}

std::string TFirebirdRun::InsertStatement(bool pass1) const {
  std::vector<std::string> names = run_.GetSection(part_, kSectionFieldNames);
  std::vector<std::string> values;
  for (const TMatViewField& field : fields_) {
    values.push_back(pass1 && field.Kind == "sum" ? "0" : ":" + field.Name);
  }
  if (transaction_) {
    names.push_back("trans_id_interno");
    values.push_back(" next value for " + tid_sequence_ + kCrLf);
  }
  return " insert into " + target_ + "(" + JoinText(names, ",") + ") values(" +
         JoinText(values, ",") + ");" + kCrLf;
}

// The table index and the part number keep names apart when a view reads several tables or has
// several parts. Where ShortName leaves SALES as it is, kind "I_", prefix "NI_0_", table 1 and
// part 0 give "I_NI_0_SALES_1_0".
std::string TFirebirdRun::TriggerName(const std::string& kind, const std::string& prefix,
                                      size_t table, int32_t part) const {
  return kind + prefix + ShortName(target_) + "_" + std::to_string(table) + "_" +
         std::to_string(part);
}

void TFirebirdRun::InsertTriggers(int32_t part, bool pass1, int32_t index,
                                  const TMatViewField* extreme) {
  // One sequence serves the whole view and is made on the first call. The prefix is shortened to
  // keep the name within 31 characters: a target of 29 characters leaves "ti" of "tid_". From 31
  // characters on the prefix is gone, and the target name itself is not cut.
  if (transaction_ && tid_sequence_.empty()) {
    std::string prefix = "tid_";
    const std::string lower = LowerText(target_);
    while (!prefix.empty() && prefix.size() + lower.size() > 31) prefix.pop_back();
    tid_sequence_ = prefix + lower;
    run_.AddSequence(tid_sequence_);
  }
  const std::string prefix = pass1 ? "NI_" + std::to_string(index) + "_" : "";
  const std::vector<std::string>& tables = run_.GetSection(part, kSectionTables);
  for (size_t p = 0; p < tables.size(); ++p) {
    const std::string table = CheckedIdentifier(TrimText(tables[p]));
    const std::string body_decl = std::string("declare variable i_count int;") + kCrLf +
                                  "declare variable i_hasdata char;" + kCrLf + Declare();
    const std::vector<std::string> source_columns = run_.GetTableColumns(table);
    const std::string changed = Changed(source_columns);
    // Reads the view rows that the new source row takes part in, with its key as the filter. The
    // aggregates therefore cover what this row contributes, not the whole group, which is why a
    // sum is added to the stored one below.
    const std::string loop = "for select " + select_list_ + " from " + From(part) + " where " +
                             SourceWhere(part, table, "new") + " " +
                             (single_ ? "" : group_by_) + Into();
    std::vector<std::string> sets;
    // Without groups the fields outside the key are overwritten. With groups a sum grows by the
    // new contribution, while sequences, timestamps and nulls are set afresh; min and max are left
    // to the triggers of the other pass.
    if (!pass1) {
      for (const TMatViewField& field : fields_) {
        if (!HasGroups()) {
          if (!Contains(keys_, field.Name)) sets.push_back(field.Name + " = :" + field.Name);
        } else if (field.Kind != "group") {
          if (StartsWithWord(field.Line, "#sequence") ||
              field.Expression == "current_timestamp" || AnsiSameText(field.Expression, "null")) {
            sets.push_back(field.Name + " = :" + field.Name);
          } else if (field.Kind == "sum") {
            sets.push_back(field.Name + " = " + field.Name + " + :" + field.Name);
          }
        }
      }
    } else {
      sets.push_back(extreme->Name + " = :" + extreme->Name);
    }
    std::string extra;
    // Lets the update only widen the extreme. With a stored max of 50, a new 70 passes "50 <= 70"
    // and is stored, while a new 40 fails and leaves the row alone.
    if (pass1) {
      const bool max = extreme->Kind == "max" || extreme->Kind == "maxlp";
      extra = " and " + extreme->Name + (max ? " <=  :" : " >=  :") + extreme->Name;
    }
    const std::string update = sets.empty() ? ""
                                            : "  update " + target_ + " set " + JoinText(sets, ",") +
                                                  " where " + KeyMatch() + extra;
    std::string action;
    if (!transaction_) {
      // i_count tells whether the target row exists: from row_count after an update, or from an
      // exists query when there is nothing to set. If it is 0, the first pass inserts the row; the
      // extreme pass adds no row of its own.
      action = update.empty() ? "i_count=iif(exists (select * from " + target_ + " where " +
                                    KeyMatch() + "),1,0);"
                              : update + ";" + "i_count=row_count;";
      if (!pass1) action += std::string(kCrLf) + " if (i_count=0) then" + kCrLf + InsertStatement(false);
    } else {
      action = InsertStatement(false);
    }
    std::string orphan;
    // i_hasdata starts as null and is set inside the loop, so it is still null when the select
    // found nothing, for example because the changed row no longer meets the view's condition. The
    // target row is then deleted by those keys that are columns of this table.
    if (!keys_.empty()) {
      std::vector<std::string> items;
      for (const std::string& k : keys_) {
        if (!std::binary_search(source_columns.begin(), source_columns.end(), AnsiUpperCase(k))) {
          continue;
        }
        items.push_back(target_ + "." + k + "=" +
                        Requalify("new", run_.FieldExpression(part, k, false, "", "")));
      }
      if (!items.empty()) {
        orphan = "if (i_hasdata is null) then delete from " + target_ + " where " +
                 JoinText(items, " and ") + ";" + kCrLf;
      }
    }
    // This text has one "end" more than it has "begin": the last one closes the block opened by
    // the caller, which is the trigger's own in the I_ trigger and the "then" block in the AU_
    // trigger.
    const std::string inner = loop + " do " + kCrLf + "begin" + kCrLf + "i_hasdata='T';" + kCrLf +
                              action + kCrLf + "end" + kCrLf + orphan + kCrLf + "end";
    run_.AddTrigger(TriggerName("I_", prefix, p, part), table,
                    body_decl + "begin" + kCrLf + inner, 1, 1);
    run_.AddTrigger(TriggerName("AU_", prefix, p, part), table,
                    body_decl + "begin" + kCrLf + "IF (" + changed + ") then " + kCrLf + "begin " +
                        kCrLf + inner + kCrLf + "end",
                    1, 2);
  }
}

void TFirebirdRun::DeleteTriggers(int32_t part, bool pass1) {
  const std::string prefix = pass1 ? "NI_" : "";
  const bool groups = HasGroups();
  const std::vector<std::string>& tables = run_.GetSection(part, kSectionTables);
  for (size_t p = 0; p < tables.size(); ++p) {
    const std::string table = CheckedIdentifier(TrimText(tables[p]));
    std::string body_decl;
    if (pass1) {
      body_decl = std::string("declare variable i_hasdata char;") + kCrLf + Declare();
    } else if (keys_.empty()) {
      body_decl = Declare();
    } else {
      // With explicit keys the loop fetches just the key values, so only these need variables.
      for (const std::string& k : keys_) {
        const TFieldDesc* column = Column(k);
        body_decl += "declare variable " + k + " " + (column ? column->SqlType : "INTEGER") + ";" + kCrLf;
      }
    }
    const std::vector<std::string> source_columns = run_.GetTableColumns(table);
    const std::string changed = Changed(source_columns);
    const std::string where = SourceWhere(part, table, "old");
    std::string loop;
    if (!keys_.empty()) {
      std::vector<std::string> selected, into;
      for (const std::string& k : keys_) {
        selected.push_back(run_.FieldExpression(part, k, false, "", ""));
        into.push_back(":" + k);
      }
      loop = "for select " + JoinText(selected, ",") + " from " + From(part) + " where " + where +
             " " + group_by_ + " into " + JoinText(into, ",");
    } else {
      std::string list = select_list_;
      // In transaction mode a removal is written as a further row whose sum has the opposite sign:
      // taking out a row with a plain AMOUNT of 30 adds a row with -30, which cancels the earlier
      // 30 once the rows are summed.
      if (transaction_) {
        std::vector<std::string> items;
        for (size_t i = 0; i < fields_.size(); ++i) {
          const TMatViewField& field = fields_[i];
          const std::string e =
              single_ ? StripAggregate(field.Expression, field.Kind) : field.Expression;
          if (field.Kind == "sequence") {
            items.push_back("next value for " + SequenceOf(field, target_) + " as " + field.Name);
          } else if (field.Kind == "sum") {
            items.push_back(e + "*-1" + " as " + field.Name);
          } else if (field.Kind == "max") {
            items.push_back(e + " as " + field.Name);
          } else {
            items.push_back(select_items_.at(i));
          }
        }
        list = JoinText(items, ",");
      }
      loop = "for select " + list + " from " + From(part) + " where " + where + " " +
             (single_ ? "" : group_by_) + Into();
    }
    // A stored min or max cannot be corrected from the removed row alone, so a nested select
    // computes the group again from the source. With the one-column key ID, "ID<>old.ID" keeps out
    // the row that is leaving, which the table still holds at that point.
    if (pass1) {
      std::vector<std::string> inner;
      for (const TMatViewField& field : fields_) {
        if (field.Kind == "group") {
          inner.push_back("(" + run_.FieldExpression(part, field.Name, false, "", "") + "=:" +
                          field.Name + ")");
        }
      }
      for (const std::string& k : run_.GetKeyFields(table)) {
        inner.push_back("(" + run_.FieldExpression(part, k, false, "", "") + "<>" + "old." + k + ")");
      }
      const std::string condition = FirstCondition(part);
      if (!condition.empty()) inner.push_back(" (" + condition + ")");
      std::vector<std::string> plain;
      for (const TMatViewField& field : fields_) plain.push_back(ValueOf(field) + " as " + field.Name);
      loop += std::string(kCrLf) + " do " + kCrLf + " begin " + kCrLf + " for select " +
              JoinText(plain, ",") + " from " + From(part) + " where " + JoinText(inner, " and ") +
              " " + group_by_ + Into();
    }
    std::vector<std::string> sets;
    // The first pass takes the old contribution off the sums; the second replaces the other fields
    // with the values computed again by the nested select.
    if (groups) {
      for (const TMatViewField& field : fields_) {
        if (field.Kind == "group") continue;
        if (!pass1) {
          if (StartsWithWord(field.Line, "#sequence") || field.Expression == "current_timestamp") {
            sets.push_back(field.Name + " = :" + field.Name);
          } else if (field.Kind == "sum") {
            sets.push_back(field.Name + " = " + field.Name + " - :" + field.Name);
          }
        } else if (field.Kind != "sum") {
          sets.push_back(field.Name + " = :" + field.Name);
        }
      }
    }
    // Without groups sets stays empty, so this head and the key condition below form a delete of
    // the view row. With groups the head is empty and the same condition ends the update.
    const std::string delete_head = groups ? "" : "   delete from " + target_;
    std::string action = pass1 ? std::string("i_hasdata='T';") + kCrLf : "";
    if (!transaction_ && !sets.empty()) action += "    update " + target_ + " set " + JoinText(sets, ",");
    if (transaction_) action += InsertStatement(false);
    if (!transaction_) action += " where " + KeyMatch() + ";";
    if (pass1) {
      action += "if (i_hasdata is null) then delete from " + target_ + " where " + KeyMatch() +
                ";" + kCrLf + "end" + kCrLf;
    }
    const bool lp = std::any_of(fields_.begin(), fields_.end(), [](const TMatViewField& f) {
      return f.Kind == "maxlp" || f.Kind == "minlp";
    });
    // Skips the trigger when the body would have nothing to do: with groups and no fields to set,
    // the key condition would stand without a statement before it. The extreme pass is also
    // skipped for views with a maxlp or minlp field.
    const bool add = pass1 ? !sets.empty() && !lp : !groups || !sets.empty();
    if (!add) continue;
    const std::string body = loop + kCrLf + " do " + kCrLf + "begin " + kCrLf + delete_head + kCrLf +
                             action + kCrLf + "end" + kCrLf;
    run_.AddTrigger(TriggerName("D_", prefix, p, part), table,
                    body_decl + kCrLf + "begin" + kCrLf + body + "end" + kCrLf, 0, 0);
    // Without explicit keys an update is handled as a removal and an addition. When a row goes
    // from 30 to 50 in a group with the sum 100, the BU_ trigger brings it to 70 and the AU_
    // trigger to 120. With explicit keys the AU_ trigger overwrites or deletes the row by its key,
    // so no BU_ trigger is made.
    if (keys_.empty()) {
      run_.AddTrigger(TriggerName("BU_", prefix, p, part), table,
                      body_decl + kCrLf + "begin" + kCrLf + "IF (" + changed + ") then " + kCrLf +
                          " begin " + kCrLf + body + "end" + kCrLf + "end",
                      0, 2);
    }
  }
}

void TFirebirdRun::Compaction() {
  std::vector<std::string> cols, vals, groups, agg, sets;
  for (const TMatViewField& field : part0_fields_) {
    const std::string& n = field.Name;
    cols.push_back(n);
    vals.push_back(":" + n);
    if (field.Kind == "group") {
      groups.push_back(n);
      agg.push_back(n);
      sets.push_back(n + "=:" + n);
    } else if (field.Kind == "sequence" || field.Kind.empty()) {
      // These fields have no aggregate of their own, yet the select is grouped, so max picks one
      // value from the rows of the group.
      agg.push_back("max(" + n + ") as " + n);
      sets.push_back(n + "=:" + n);
    } else {
      // The first three letters name the SQL function, so maxlp becomes max and minlp becomes min.
      agg.push_back(field.Kind.substr(0, 3) + "(" + n + ") as " + n);
      if (field.Kind.rfind("sum", 0) == 0) {
        sets.push_back(n + "= " + n + "+:" + n);
      } else if (field.Kind.rfind("min", 0) == 0) {
        sets.push_back(n + "= case when " + n + ">:" + n + " then :" + n + " else " + n + " end");
      } else if (field.Kind.rfind("max", 0) == 0) {
        sets.push_back(n + "= case when " + n + "<:" + n + " then :" + n + " else " + n + " end");
      }
    }
  }
  const std::string view = AnsiUpperCase(run_.ViewName());
  // Readers query this view under the name of the materialized view. It aggregates folded and
  // numbered rows together, so its figures do not wait for a compaction.
  run_.AddView(run_.ViewName(), "CREATE OR ALTER VIEW " + view + "(" + JoinText(cols, ",") +
                                    ") as " + kCrLf + "select " + JoinText(agg, ",") + kCrLf +
                                    "from " + target_ + kCrLf + "group by " + JoinText(groups, ","));
  // Folds the rows numbered up to the highest number into the row with a null number, then deletes
  // them. A folded 100 with numbered rows of 30 and -10 becomes 120. Rows that get a higher number
  // later are kept for the next run, as the same limit governs both the select and the delete.
  // With no numbered rows the limit is null and neither matches anything.
  const std::vector<std::string> lines{
      "Begin",
      "    for select max(trans_id_interno) from " + target_,
      "    into :trans_id_interno do",
      "    begin",
      "         for select " + JoinText(agg, ","),
      "             from " + target_,
      "             where (trans_id_interno <= :trans_id_interno) ",
      "             group by " + JoinText(groups, ","),
      "         into " + JoinText(vals, ",") + " do",
      "         begin",
      "              update " + target_ + " set " + JoinText(sets, ","),
      "              where  " + KeyMatch() + " and trans_id_interno is null; ",
      "              if (row_count = 0) then ",
      "                  insert into " + target_ + " (" + JoinText(cols, ",") + ")",
      "                  values( " + JoinText(vals, ",") + ");",
      "         end",
      "",
      "         delete from " + target_ +
          " where trans_id_interno<=:trans_id_interno and trans_id_interno is not null;",
      "",
      "    end",
      "",
      "    update qelsys_sp_compact set trans_id_interno=:trans_id_interno, data='now' where "
      "viewname='" + target_ + "';",
      "    if (row_count = 0) then ",
      "        insert into qelsys_sp_compact (viewname, trans_id_interno, data ) values( '" +
          target_ + "',:trans_id_interno, 'now' );",
      "End"};
  const std::string name = "compact_" + ShortName(LowerText(target_));
  std::string body = std::string("declare variable i_hasdata char;") + kCrLf + Declare();
  for (const std::string& line : lines) body += line + kCrLf;
  run_.AddProcedure(name, "create or alter procedure " + name + " as" + kCrLf + body);
  run_.RegisterCompaction(name);
}

// The procedure empties the target, runs the inserts of the union parts and recalculates the index
// statistics, which would otherwise still describe the old contents to the optimizer.
void TFirebirdRun::Reload() {
  const std::string name = "reload_" + ShortName(target_);
  run_.AddProcedure(name, "create or alter procedure " + name + " as" + kCrLf +
                              "declare variable index_name varchar(200);" + kCrLf + " begin" +
                              kCrLf + "delete from " + target_ + ";" + kCrLf + reload_text_ +
                              kCrLf +
                              "for select RDB$INDEX_NAME from RDB$INDICES where "
                              "RDB$RELATION_NAME='" + AnsiUpperCase(target_) +
                              "' into :index_name do execute statement 'SET statistics INDEX ' "
                              "|| :index_name || ';';" + kCrLf + "end");
  bool filled = false;
  try {
    // The query names the probed columns, so it fails when the table is missing or lacks one of
    // them; both cases count as not filled.
    std::vector<std::string> names;
    for (const TFieldDesc& column : columns_) names.push_back(column.Name);
    ComPtr<IqelQuery> query = run_.NewQuery();
    query->SetSQL(("select " + JoinText(names, ",") + " from " + target_).c_str());
    query->Open();
    filled = !query->Eof();
    query->Close();
  } catch (const std::exception&) {
    filled = false;
  }
  // Ends the transaction that the query ran or failed in. Being a rollback, it also discards other
  // uncommitted work on this connection.
  if (run_.Connection()->InTransaction()) run_.Connection()->Rollback();
  if (!filled && !run_.Applied()) run_.AddStatement(name, "execute procedure " + name, 0);
}

}  // namespace

// Translates a dictionary type code to the column type used in the table, the casts and the
// variable declarations. The size counts for code 1 alone: 1 with 20 gives VARCHAR(20). An unknown
// code throws, which stops the generation at the probe.
std::string FirebirdColumnType(int32_t data_type, int32_t size) {
  switch (data_type) {
    case 1: return "VARCHAR(" + std::to_string(size) + ")";
    case 2: case 3: case 4: case 25: return "INTEGER";
    case 5: return "CHAR(1)";
    case 6: case 7: case 8: return "NUMERIC(15,7)";
    case 9: return "DATE";
    // A time or a timestamp kept as DATE would lose its time of day (dialect 3).
    case 10: return "TIME";
    case 11: return "TIMESTAMP";
    case 12: case 13: case 15: case 17: case 21: return "BLOB";
    case 16: case 18: return "BLOB SUB_TYPE 1 SEGMENT SIZE 80";
    case 23: return "CHAR";
    default: throw EqelMatViewError("Data type not supported");
  }
}

void TFirebirdTriggerGenerator::Generate(TCustomMatViewGenerator& run) {
  // A fresh TFirebirdRun for each call, so nothing such as transaction_ or the reload text carries
  // over from one view to the next.
  TFirebirdRun(run).Generate();
}

}  // namespace qel
