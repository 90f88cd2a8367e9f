// A command whose tables changed their columns outside the broker (a column added or
// dropped by another program) is run again inside the same call, prepared from a new
// translation: the row filters that apply to the tables as they now are must be in the
// statement, and the caller should not see a failure the next try cures. A server that
// refuses the stale prepared statement says so; a change no cached statement meets shows,
// where it matters, as a result column a row filter names that the translation did not see.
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
  if (prepared_again_ || batching_ || !IsSchemaChangeError(failure) || engine_->Cancelled())
    return false;
  WriteLog(1, "SCHEMA_CHANGED_PREPARE_AGAIN:" + expanded_text_);
  // The database layer forgot the tables' metadata; the translator reads them again.
  ClearSqlTranslationCache();
  PrepareAgain();
  return ShouldRun(true);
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
    for (const std::string& table : filtered_tables_) {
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
