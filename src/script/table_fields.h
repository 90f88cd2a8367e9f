// The columns of the tables the SQL translator checks references against, and the
// process-wide cache that keeps them per database and table once loaded. The loading is
// a callback, so the translator needs nothing of the database layer: the engine binds it
// to its connection's table metadata, tests to fixed field lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel {

struct TTableFieldInfo {
  std::string name;
  int32_t data_type = 0;  // field kind, without its top bit
  int32_t size = 0;
};

// The fields of one table, looked up by name without regard to case.
class TTableFields {
 public:
  explicit TTableFields(std::vector<TTableFieldInfo> fields);
  const TTableFieldInfo* Find(std::string_view name) const;
  const std::vector<TTableFieldInfo>& Fields() const { return fields_; }

 private:
  std::vector<TTableFieldInfo> fields_;
  std::unordered_map<std::string, size_t> by_upper_name_;
};

// Loads a table's fields: true with the fields, false when the database has no such table.
using TTableFieldsLoader =
    std::function<bool(const std::string& table, std::vector<TTableFieldInfo>& fields)>;

// One database's tables: its identity keys the cache, so two databases with a table of
// the same name never share an entry.
struct TTableFieldsSource {
  std::string database;
  TTableFieldsLoader load;
  // Told when a table's fields read now differ from the cache's (another program changed
  // the table): what the database layer keeps of it goes too.
  std::function<void()> changed;
};

// "#mock", and the names holding "TMP_TABLE_" or "TMP_VIEW_": no metadata, no row
// filters, no field checks.
bool IsInternalTable(std::string_view table);

// The fields of a table: from the cache, or loaded through the source and kept. The load
// runs outside the cache's lock; threads asking for the same table meanwhile wait for
// that one load. A table the database lacks answers an empty list that is not kept.
// An empty name raises "Empty table name in glbGetTable()".
std::shared_ptr<const TTableFields> GetTableFields(const std::string& table,
                                                   const TTableFieldsSource& source);

// The fields of a table as the database has them now, read past the cache. When they
// differ from the cache's, the cache takes them, its generation moves (what was learnt of
// the old ones retires) and the source's `changed` is told; *changed (when given) says so.
// A table the database lacks answers an empty list and leaves the cache without it.
std::shared_ptr<const TTableFields> GetTableFieldsNow(const std::string& table,
                                                      const TTableFieldsSource& source,
                                                      bool* changed = nullptr);

// For "table.field" with a table that is not internal, that field's description.
std::optional<TTableFieldInfo> FieldInfoOf(std::string_view qualified, const TTableFieldsSource& source);

// Forgets every table, so the next translation loads its fields again, and every kept
// translation (sql_translator.h).
void ClearSqlTranslationCache();
// Counts the clears: what was learnt of the tables under one value holds until it changes.
uint64_t TableFieldsGeneration();

}  // namespace qel
