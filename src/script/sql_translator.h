// The SQL translator: every statement a script runs passes through it on its way to the
// database. It reads the statement in the system's neutral SQL, qualifies column
// references against the tables of the statement, writes it out again for the dialect of
// the data source (a set of option numbers chosen by the connection, the engine and the
// command), and inserts the caller's row filters.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "script/table_fields.h"

namespace qel {

class TFilters;
class THashMap;

// Option numbers 0 to 39; translator_options.h names what each back end asks for.
using TTranslatorOptions = std::bitset<40>;

// A filtered UPDATE or DELETE: the select that counts the rows its own condition names
// outside the caller's row filters (it takes the statement's parameters), and the names of
// the filters that keep them. A write reaches only the rows its caller may read, and one
// that names others is refused rather than left to change what it can.
struct TWriteGuard {
  std::string sql;
  std::string table;
  std::string filters;  // their names, joined by ", "
  void Clear() {
    sql.clear();
    table.clear();
    filters.clear();
  }
};

struct TFilteredTable {
  std::string table;
  std::vector<std::string> columns;
};

struct TFilterParams {
  TFilters* filters = nullptr;     // row filters of the caller; server filters are activated in it
  std::vector<std::string> names;  // filter names not to apply; "ALL" switches every one off
  std::string sql;                 // the statement in neutral SQL
  TTranslatorOptions options;
  std::function<void(const std::string& table)> on_table_access;
  TTableFieldsSource table_fields;                      // where a table's fields come from
  std::string group;                                    // the caller's user group
  std::vector<std::string>* created_objects = nullptr;  // run before the statement
  std::vector<std::string>* dropped_objects = nullptr;  // run after it
  const THashMap* substitutions = nullptr;              // table name -> table name written
  // The substitutions as text ("name=value" lines): with it, a translation under
  // substitutions may be kept (see TranslateSql); it must list exactly what the map holds.
  const std::string* substitutions_text = nullptr;
  // Filled for a filtered UPDATE or DELETE (left empty otherwise).
  TWriteGuard* write_guard = nullptr;
  // When given, receives each table a row filter was fitted to (it applied by scope and
  // names, whether the table had its column or not) with the columns of the filters that
  // went into its conditions.
  std::vector<TFilteredTable>* filter_tables = nullptr;
  // Set by TranslateSql: the result is one the same inputs always give (it was kept, came
  // from the kept translations, or the statement passes as written).
  bool repeatable = false;
};

// What the translation took out of the statement for the caller to apply while reading
// (the dialects without a row-limiting clause of their own): -1 when absent.
struct TTranslationLimits {
  int64_t first = -1;
  int64_t skip = -1;
};

// Translates params.sql into sql. Raises Exception on syntax and reference errors; the
// messages of the parser begin with "SQLC LAYER ERROR:".
//
// The same statement is translated again and again (every call of a method), so results
// are kept in a bounded process-wide cache when nothing of the call could change them:
// no row filters in force, no limits asked for, no objects created or dropped for the
// statement, every table's columns known, and substitutions either absent or given with
// their text. The key holds the statement, the options, the database, the user group,
// the filter names, the substitutions and the generation of the table-column cache, so
// clearing that cache (ClearSqlTranslationCache) retires every kept translation. A kept
// translation reports its tables to on_table_access as the translation did.
void TranslateSql(TFilterParams& params, std::string& sql, TTranslationLimits* limits = nullptr);

// Forgets every kept translation.
void ClearKeptTranslations();
// How many translations are kept (tests).
size_t KeptTranslationCount();

// False for every group: no group changes how statements are filtered.
bool SqlFilterOptionFlag(const std::string& group);

}  // namespace qel
