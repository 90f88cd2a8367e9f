// A command whose tables changed their columns outside the broker (a column added or
// dropped by another program) is run again inside the same call, prepared from a new
// translation: the row filters that apply to the tables as they now are must be in the
// statement, and the caller should not see a failure the next try cures. A server that
// refuses the stale prepared statement says so; a change no cached statement meets shows,
// where it matters, as a result column a row filter names that the translation did not see.
// A filter's column that another program dropped fails the statement the filter went into:
// a failure under row filters has the filtered tables read again, and a change found there
// is met like the server's word. (A column added is found before: sql_rewriter_from.cpp.)
#include <string>

#include "db/db_errors.h"
#include "db/db_interfaces.h"
#include "db/table_metadata.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "script/connection_fields.h"
#include "script/filters.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/table_fields.h"

namespace qel {

bool TqelCommand::PrepareAgainAfterSchemaChange(const std::exception& failure) {
  if (!MetChangedTable(failure)) return false;
  WriteLog(1, "SCHEMA_CHANGED_PREPARE_AGAIN:" + expanded_text_);
  // The database layer forgot the tables' metadata; the translator reads them again.
  if (IsSchemaChangeError(failure)) ClearSqlTranslationCache();
  PrepareAgain();
  return ShouldRun(true);
}

bool TqelCommand::MetChangedTable(const std::exception& failure) {
  if (prepared_again_ || batching_ || engine_->Cancelled()) return false;
  if (!met_changed_table_) met_changed_table_ = IsSchemaChangeError(failure) || FilteredTableChanged();
  return *met_changed_table_;
}

// A filter's condition names its column in every table it went into: one that lost the
// column fails the statement. Those tables are read now (a change goes into the cache).
bool TqelCommand::FilteredTableChanged() {
  IqelConnection* connection = engine_->Connection();
  if (connection == nullptr) return false;
  const TTableFieldsSource source = TableFieldsOfConnection(connection);
  bool any = false;
  for (const TFilteredTable& fitted : filtered_tables_) {
    if (fitted.columns.empty()) continue;
    std::shared_ptr<const TTableFields> now;
    try {
      now = GetTableFieldsNow(fitted.table, source);
    } catch (const std::exception&) {
      continue;  // the database cannot tell now; the statement's own failure stands
    }
    for (const std::string& column : fitted.columns) {
      if (now->Find(column)) continue;
      WriteLog(0, "SCHEMA_CHANGED_OUTSIDE: " + fitted.table + " has no " + column + " now", "DB");
      any = true;
    }
  }
  return any;
}

bool TqelCommand::ResultShowsChangedTable() {
  const TFilters* filters = engine_->Filters();
  IqelConnection* connection = engine_->Connection();
  if (filters == nullptr || filters->Count() == 0 || !fields_ || connection == nullptr)
    return false;
  for (int32_t i = 0; i < filters->Count(); ++i) {
    const TFilterItem& item = filters->Item(i);
    if (item.server || item.name.empty() || fields_->IndexOf(item.name.c_str()) < 0) continue;
    const TTableFieldsSource source = TableFieldsOfConnection(connection);
    bool seen = false;
    std::vector<std::string> unseen;
    for (const TFilteredTable& fitted : filtered_tables_) {
      const std::string& table = fitted.table;
      if (!filters->AppliesToTable(i, table)) continue;
      if (GetTableFields(table, source)->Find(item.name)) {
        seen = true;
        break;
      }
      unseen.push_back(table);
    }
    if (seen) continue;
    // The column comes from an expression, or from a table that has it now.
    for (const std::string& table : unseen) {
      std::vector<TTableFieldInfo> now;
      if (!source.load(table, now)) continue;
      for (const TTableFieldInfo& field : now) {
        if (!AnsiSameText(field.name, item.name)) continue;
        WriteLog(0, "SCHEMA_CHANGED_OUTSIDE: " + table + " has " + item.name + " now", "DB");
        ClearCachedTableMetadata(connection);
        ClearSqlTranslationCache();
        return true;
      }
    }
  }
  return false;
}

}  // namespace qel
