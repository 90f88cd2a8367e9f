// Column comparison per dialect and the statements it writes.
#include "schema/table_compare.h"

#include <algorithm>
#include <regex>

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "schema/column_types.h"
#include "schema/patcher_helpers.h"
#include "script/script_engine.h"

namespace qel {
namespace {

// Compares the wanted columns of a table with its live ones and writes the "^"-separated script
// that closes the gap. Run walks the wanted columns: AddColumn gathers new ones in columns_,
// CompareColumn or CompareMssql gathers changes in alters_, and Flush turns both buffers into a
// CREATE TABLE or into ALTER TABLE statements. An object serves a single comparison, because Run
// does not reset these buffers when it starts. The free functions after the class look up
// dictionary fields and translate computed expressions, which AddColumn needs in the dialect's own
// SQL.
class TComparison {
 public:
  TComparison(TTableEvolution& table, TqelTableMetadata& wanted, TCompareRequest& request)
      : t_(table), wanted_(wanted), r_(request), dialect_(table.Dialect()),
        definition_(table.patcher.Dictionary().Tables.GetTableDef()),
        force_(request.force) {}

  // The changed list is emptied here but defaults is not, so names from an earlier comparison stay
  // when the caller compares again for repeat. Without a changed list the answer is false even if
  // nothing differs, because no_change is taken from that list.
  bool Run() {
    if (r_.changed) r_.changed->clear();
    r_.repeat = false;
    r_.script.clear();
    // With restructure on, an existing copy table means a rebuild is under way; the empty script
    // sends the table back to it.
    if (!force_ && t_.patcher.Restructure() && t_.patcher.TableExists(t_.CopyTableName()))
      return false;
    live_has_fields_ = t_.live->GetFieldCount() > 0;
    bool last_missing = wanted_.GetFieldCount() == 0;
    for (int32_t i = 0; i < wanted_.GetFieldCount(); ++i) {
      TqelFieldMetadata& w = wanted_.Field(i);
      const int32_t at = t_.live->IndexOfField(w.Name.c_str());
      const std::string d =
          ColumnDefaultText(dialect_, DictionaryField(definition_, w.Name), w.GetDataType());
      // Overwritten on each turn, so after the loop it speaks of the last wanted column alone.
      last_missing = force_ || at < 0;
      if (force_ || at < 0) {
        AddColumn(w, d);
      } else {
        column_altered_ = false;
        altered_in_place_ = false;
        TqelFieldMetadata& v = t_.live->Field(at);
        // The length is noted so that a column kept as it is can take back the default it listed.
        const size_t defaults = r_.defaults ? r_.defaults->size() : 0;
        if (dialect_ == "MSSQL") CompareMssql(w, v, d);
        else CompareColumn(w, v, d);
        if (column_altered_ && dialect_ == "POSTGRES") {
          // The column changes only by a rebuild: with the restructure option the table
          // goes to it; a plain run lists the column and keeps it as it is, and the rest
          // of the table and of the run go on.
          if (t_.patcher.Restructure()) {
            r_.script.clear();
            return false;
          }
          // An existing PostgreSQL table is flushed after each column, so alters_ holds this
          // column's statements alone and clearing it loses nothing of the others. A default
          // change of the same column is dropped with them.
          alters_.clear();
          if (r_.defaults) r_.defaults->resize(defaults);
          t_.patcher.ListFailure("TABELA " + t_.table,
                                 "a coluna " + w.Name + Ansi(" só muda reconstruindo a tabela") +
                                     " (qeldbd evolve --restructure)");
        } else if (column_altered_ || altered_in_place_) {
          Changed(w.Name);
        }
      }
      if (dialect_ == "POSTGRES" && live_has_fields_ && !force_) {
        // Flush leaves its buffers filled; without emptying them here the next Flush would write
        // the same statements again.
        Flush();
        columns_.clear();
        alters_.clear();
      }
    }
    LockEscalation(last_missing);
    bool no_change = r_.changed && r_.changed->empty();
    if (!no_change || !lock_.empty()) {
      Flush();
      no_change = false;
    }
    // The null flag updates go in front of the other statements. They do not enter the changed
    // list by themselves, so they must also turn no_change off.
    for (const std::string& line : null_flags_) r_.script = line + r_.script;
    if (no_change) no_change = null_flags_.empty();
    return no_change;
  }

 private:
  std::string Name() const {
    return LowerText(r_.table_name.empty() ? wanted_.TableName() : r_.table_name);
  }
  std::string TypeText(TqelFieldMetadata& f, int32_t minimum) const {
    return ColumnTypeText(dialect_, f.GetDataType(), std::max(f.Size, minimum), r_.keep_varchar);
  }
  void Changed(const std::string& name) {
    if (r_.changed) r_.changed->push_back(name);
  }
  void Default(const std::string& name) {
    if (r_.defaults) r_.defaults->push_back(name);
  }

  void AddColumn(TqelFieldMetadata& w, const std::string& d) {
    // These dialects get ADD before each column; for SQL Server, Flush writes one ADD for the
    // whole list.
    if ((IsFirebird(dialect_) || dialect_ == "ORACLE" || dialect_ == "POSTGRES") &&
        live_has_fields_ && !force_)
      columns_ += "ADD ";
    columns_ += dialect_ == "MSSQL" ? "[" + w.Name + "]" : w.Name;
    if (w.Computed && !w.DefaultValue.empty()) {
      const std::string sql = TranslateExpression(t_.patcher, w.DefaultValue);
      if (dialect_ == "MSSQL") columns_ += " AS (" + sql + ")";
      else if (dialect_ == "POSTGRES")
        columns_ += " " + TypeText(w, 0) + " GENERATED ALWAYS AS (" + sql + ") STORED";
      else columns_ += " COMPUTED BY (" + sql + ")";
    } else {
      columns_ += " " + TypeText(w, 0);
      if (!d.empty() && !IsBlankKeyDefault(d)) columns_ += " DEFAULT " + d;
      if (w.Required) {
        columns_ += " NOT NULL";
      } else if (!d.empty() && !force_ && live_has_fields_) {
        // A new nullable column with a default is first made NOT NULL, so that the database puts
        // the default into the existing rows. The second comparison asked for by repeat then finds
        // Required different and takes NOT NULL off again.
        if ((IsFirebird(dialect_) && t_.patcher.FirebirdFeatures()) || dialect_ == "MSSQL") {
          columns_ += " NOT NULL";
          r_.repeat = true;
        } else {
          Default(w.Name);
        }
      }
    }
    columns_ += ",";
    Changed(w.Name);
  }

  // in_place: a change PostgreSQL makes by ALTER as well (a default), without a rebuild.
  void AddAlter(const std::string& column, const std::string& text, bool in_place = false) {
    alters_ += std::string(t_.patcher.Restructure() ? "" : "?") + "ALTER TABLE " + Name() + " " +
               (dialect_ == "ORACLE" ? "MODIFY " : "ALTER COLUMN ") + column + " " + text + " ^";
    // Run reads these flags to choose between a rebuild and a plain change. Outside PostgreSQL
    // in_place makes no difference.
    if (in_place && dialect_ == "POSTGRES") {
      altered_in_place_ = true;
    } else {
      column_altered_ = true;
    }
  }

  bool TypesDiffer(TqelFieldMetadata& w, TqelFieldMetadata& v, std::string& wanted_text) {
    // The wanted type is written with the larger of the two sizes, so a sized column never
    // shrinks: live 60 against wanted 40 compares 60 with 60 and is left alone, while live 40
    // against wanted 60 is altered to 60.
    const int32_t z = std::max(v.Size, w.Size);
    const std::string live_text = TypeText(v, v.Size);
    wanted_text = TypeText(w, z);
    // Type code 5 is held against VARCHAR(1), while wanted_text keeps the type an ALTER would
    // name.
    const std::string compared = w.GetDataType() == 5 ? "VARCHAR(1)" : wanted_text;
    return live_text != compared;
  }

  void CompareColumn(TqelFieldMetadata& w, TqelFieldMetadata& v, const std::string& d) {
    std::string wanted_text;
    if (!w.Computed && TypesDiffer(w, v, wanted_text))
      AddAlter(w.Name, std::string(IsFirebird(dialect_) ? " TYPE" : "") + " " + wanted_text);
    if (w.Computed != v.Computed && !d.empty()) AddAlter(w.Name, " COMPUTED BY (" + d + ")");
    // An empty wanted default leaves the live one in place, where CompareMssql drops it. The
    // comparison minds upper and lower case.
    if (!w.Computed && d != v.DefaultValue && !d.empty() && !IsBlankKeyDefault(d)) {
      AddAlter(w.Name, " SET DEFAULT " + d, true);
      Default(v.Name);
    }
    if (w.Required == v.Required) return;
    if (IsFirebird(dialect_) && t_.patcher.FirebirdFeatures()) {
      AddAlter(w.Name, w.Required ? " SET NOT NULL" : " DROP NOT NULL");
    } else if (IsFirebird(dialect_)) {
      // Here the flag is set in the catalogue itself. The statement waits in null_flags_, outside
      // alters_, and so does not mark the column as altered.
      null_flags_.push_back("update rdb$relation_fields set rdb$null_flag=" +
                            std::string(w.Required ? "1" : "0") + " where rdb$relation_name=\"" +
                            t_.live_name + "\" and rdb$field_name=\"" + w.Name + "\"^");
    } else if (dialect_ == "ORACLE") {
      AddAlter(w.Name, w.Required ? " NOT NULL " : " NULL ");
    }
  }

  void CompareMssql(TqelFieldMetadata& w, TqelFieldMetadata& v, const std::string& d) {
    std::string wanted_text;
    // ALTER COLUMN states type and nullability together in SQL Server, so a difference in either
    // one writes both.
    if ((!w.Computed && TypesDiffer(w, v, wanted_text)) || w.Required != v.Required) {
      if (wanted_text.empty()) wanted_text = TypeText(w, std::max(v.Size, w.Size));
      // SQL Server refuses many changes to a column that an index uses, so those indexes are
      // dropped ahead of the ALTER.
      for (int32_t i = 0; i < t_.live->GetIndexCount(); ++i) {
        TqelIndexMetadata& index = t_.live->Index(i);
        const bool uses = std::any_of(index.FieldNames.begin(), index.FieldNames.end(),
                                      [&](const std::string& f) { return AnsiSameText(f, v.Name); });
        if (uses) alters_ += "?DROP INDEX " + index.Name + " ON " + t_.live_name + "^";
      }
      AddAlter(w.Name, wanted_text + (w.Required ? " NOT NULL " : " NULL "));
    }
    if (w.Computed || AnsiSameText(d, v.DefaultValue) || IsBlankKeyDefault(d)) return;
    // A default is a named constraint in SQL Server and a column can have just one, so the old one
    // is found by its catalogue name and dropped before the new one is added.
    const std::string constraint = FirstValue(
        t_.patcher,
        "select name from sys.default_constraints where  parent_object_id = "
        "OBJECT_ID(:tbl_name) AND type = 'D' AND parent_column_id = ( select column_id from "
        "sys.columns where object_id = OBJECT_ID(:tbl_name) and name = :fld_name)",
        {wanted_.TableName(), wanted_.TableName(), w.Name});
    if (!constraint.empty())
      alters_ += " ALTER TABLE " + Name() + " DROP CONSTRAINT " + constraint + "^";
    if (!d.empty()) {
      alters_ += " ALTER TABLE " + Name() + " ADD CONSTRAINT dfw_" + wanted_.TableName() + "_" +
                 w.Name + " DEFAULT " + d + " FOR " + w.Name + "^";
      Default(v.Name);
    }
    // The default's statements do not pass through AddAlter, so the flag is set by hand; otherwise
    // Run would not list the column.
    column_altered_ = true;
  }

  void LockEscalation(bool last_missing) {
    const std::string wanted = ReadText([&](IqelString** r) { wanted_.GetLockEscalation(r); });
    const std::string live = ReadText([&](IqelString** r) { t_.live->GetLockEscalation(r); });
    // Equal settings still go on when the last wanted column is new, so a table being created gets
    // its setting too.
    if (wanted == live && !force_ && !last_missing) return;
    if (!AnsiSameText(live, "OFF") && !wanted.empty() && dialect_ == "MSSQL")
      lock_ = "ALTER TABLE " + t_.live_name + " SET(LOCK_ESCALATION = " + wanted + " )";
  }

  void Flush() {
    // AddColumn ends each column with a comma: "a INTEGER,b INTEGER," must lose the last one
    // before it goes into a statement.
    if (!columns_.empty() && columns_.back() == ',') columns_.pop_back();
    if (!columns_.empty() || !alters_.empty()) {
      if (live_has_fields_ && !force_) {
        if (!columns_.empty())
          r_.script += "ALTER TABLE " + Name() + (dialect_ == "MSSQL" ? " ADD " : "") + " " +
                       columns_ + "^";
        r_.script += alters_;
      } else if (!columns_.empty()) {
        r_.script += "CREATE TABLE " + Name() + " (" + columns_ + ")^";
      }
    }
    // Run sets lock_ after its loop, so the flushes made per column do not write it.
    if (!lock_.empty()) r_.script += lock_ + "^";
  }

  TTableEvolution& t_;
  TqelTableMetadata& wanted_;
  TCompareRequest& r_;
  const std::string dialect_;
  const TdicTableDef definition_;
  const bool force_;
  bool live_has_fields_ = false;
  bool column_altered_ = false;
  bool altered_in_place_ = false;
  std::string columns_, alters_, lock_;
  std::vector<std::string> null_flags_;
};

}  // namespace

TdicFieldDef DictionaryField(const TdicTableDef& definition, const std::string& name) {
  // Names match without regard to case and the first match wins.
  for (const TdicFieldDef& field : definition.Fields)
    if (AnsiSameText(field.Name, name)) return field;
  return {};
}

bool CompareTable(TTableEvolution& table, TqelTableMetadata& wanted, TCompareRequest& request) {
  return TComparison(table, wanted, request).Run();
}

void RefuseUncarriedComputedColumns(TTableEvolution& table, TqelTableMetadata& wanted) {
  if (table.Dialect() != "POSTGRES") return;
  static const std::regex query(R"(\bselect\b)", std::regex::icase);
  for (int32_t i = 0; i < wanted.GetFieldCount(); ++i) {
    TqelFieldMetadata& f = wanted.Field(i);
    if (!f.Computed || f.DefaultValue.empty()) continue;
    // The translated SQL is searched, not the dictionary's text, since that is what AddColumn
    // would write. The word must stand alone: "selected" does not match.
    if (std::regex_search(TranslateExpression(table.patcher, f.DefaultValue), query)) {
      throw EqelComputedColumnError("Computed column " + f.Name + " of table " + table.table +
                                    ": PostgreSQL computes a column from its own row only, "
                                    "not by a query");
    }
  }
}

std::string TranslateExpression(TDatabasePatcher& patcher, const std::string& expression) {
  TqelCustomScriptEngine engine;
  engine.SetConnection(patcher.Connection());
  std::string sql;
  // The engine reads whole statements, so the expression travels as the one column of a mock
  // SELECT and is cut out again. From "SELECT A+B AS _MOCK_FIELD" the alias is found at 10, and
  // the 4 characters from 6 on give " A+B".
  engine.ExpandToSql("SELECT " + expression + " AS _MOCK_FIELD from #MOCK", sql);
  const size_t end = sql.find(" AS _MOCK_FIELD");
  // When the alias does not come back the expression is used untranslated, with the same leading
  // blank.
  if (sql.size() < 7 || end == std::string::npos || end < 6) return " " + expression;
  return sql.substr(6, end - 6);
}

}  // namespace qel
