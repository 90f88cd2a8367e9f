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
};

// What the translation took out of the statement for the caller to apply while reading
// (the dialects without a row-limiting clause of their own): -1 when absent.
struct TTranslationLimits {
  int64_t first = -1;
  int64_t skip = -1;
};

// Translates params.sql into sql. Raises Exception on syntax and reference errors; the
// messages of the parser begin with "SQLC LAYER ERROR:".
void TranslateSql(TFilterParams& params, std::string& sql, TTranslationLimits* limits = nullptr);

// False for every group: no group changes how statements are filtered.
bool SqlFilterOptionFlag(const std::string& group);

}  // namespace qel
