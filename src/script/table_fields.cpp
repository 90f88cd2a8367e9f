// The translator's table-field cache. Loading a table's fields is database work, so it
// runs with the cache's lock released; a pending load is kept in the cache as a shared
// future so that racing threads wait for it instead of loading the table again.
#include "script/table_fields.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "script/sql_translator.h"

namespace qel {

namespace {

using FieldsPtr = std::shared_ptr<const TTableFields>;

struct PendingFields {
  std::shared_future<FieldsPtr> fields;
  uint64_t ticket = 0;
};

struct FieldCache {
  std::mutex lock;
  uint64_t tickets = 0;
  std::unordered_map<std::string, PendingFields> tables;
};

FieldCache& Cache() {
  static FieldCache cache;
  return cache;
}

std::atomic<uint64_t> g_generation{0};

bool SameFields(const TTableFields& a, const std::vector<TTableFieldInfo>& b) {
  if (a.Fields().size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    const TTableFieldInfo& x = a.Fields()[i];
    if (!AnsiSameText(x.name, b[i].name) || x.data_type != b[i].data_type || x.size != b[i].size)
      return false;
  }
  return true;
}

std::string CacheKey(const std::string& database, const std::string& table) {
  std::string key;
  key.reserve(database.size() + table.size() + 1);
  key += database;
  key.push_back('\x01');
  key += table;
  return key;
}

}  // namespace

TTableFields::TTableFields(std::vector<TTableFieldInfo> fields) : fields_(std::move(fields)) {
  for (size_t i = 0; i < fields_.size(); ++i) {
    by_upper_name_.emplace(AnsiUpperCase(fields_[i].name), i);
  }
}

const TTableFieldInfo* TTableFields::Find(std::string_view name) const {
  const auto found = by_upper_name_.find(AnsiUpperCase(name));
  return found == by_upper_name_.end() ? nullptr : &fields_[found->second];
}

bool IsInternalTable(std::string_view table) {
  return AnsiSameText(table, "#mock") || table.find("TMP_TABLE_") != std::string_view::npos ||
         table.find("TMP_VIEW_") != std::string_view::npos;
}

FieldsPtr GetTableFields(const std::string& table, const TTableFieldsSource& source) {
  if (table.empty()) throw Exception("Empty table name in glbGetTable()");
  FieldCache& cache = Cache();
  const std::string key = CacheKey(source.database, table);
  std::promise<FieldsPtr> promise;
  uint64_t ticket = 0;
  {
    std::unique_lock guard(cache.lock);
    const auto found = cache.tables.find(key);
    if (found != cache.tables.end()) {
      const std::shared_future<FieldsPtr> pending = found->second.fields;
      guard.unlock();
      return pending.get();
    }
    ticket = ++cache.tickets;
    cache.tables.emplace(key, PendingFields{promise.get_future().share(), ticket});
  }

  // Forgets this load's entry unless a clear and a newer load replaced it meanwhile.
  const auto forget = [&] {
    std::lock_guard guard(cache.lock);
    const auto found = cache.tables.find(key);
    if (found != cache.tables.end() && found->second.ticket == ticket) cache.tables.erase(found);
  };
  std::vector<TTableFieldInfo> fields;
  bool exists = false;
  try {
    exists = source.load && source.load(table, fields);
  } catch (...) {
    forget();
    promise.set_exception(std::current_exception());
    throw;
  }
  if (!exists) {
    fields.clear();
    forget();
  }
  auto loaded = std::make_shared<const TTableFields>(std::move(fields));
  promise.set_value(loaded);
  return loaded;
}

FieldsPtr GetTableFieldsNow(const std::string& table, const TTableFieldsSource& source,
                            bool* changed) {
  if (changed != nullptr) *changed = false;
  if (table.empty()) throw Exception("Empty table name in glbGetTable()");
  std::vector<TTableFieldInfo> fields;
  const bool exists = source.load && source.load(table, fields);
  if (!exists) fields.clear();
  FieldCache& cache = Cache();
  const std::string key = CacheKey(source.database, table);
  auto now = std::make_shared<const TTableFields>(std::move(fields));
  {
    std::lock_guard guard(cache.lock);
    const auto found = cache.tables.find(key);
    // Only a finished load tells what the broker learnt of the table; a pending one is
    // replaced by what the database says now.
    FieldsPtr old;
    if (found != cache.tables.end() &&
        found->second.fields.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        old = found->second.fields.get();
      } catch (...) {
      }
    }
    if (old && exists && SameFields(*old, now->Fields())) return old;
    if (exists) {
      std::promise<FieldsPtr> promise;
      promise.set_value(now);
      cache.tables[key] = PendingFields{promise.get_future().share(), ++cache.tickets};
    } else if (found != cache.tables.end()) {
      cache.tables.erase(found);
    }
    // Nothing learnt before (or a table still missing): nothing to retire.
    if (!old) return now;
    g_generation.fetch_add(1);
  }
  ClearKeptTranslations();
  if (source.changed) source.changed();
  if (changed != nullptr) *changed = true;
  return now;
}

std::optional<TTableFieldInfo> FieldInfoOf(std::string_view qualified,
                                      const TTableFieldsSource& source) {
  const size_t dot = qualified.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string table(qualified.substr(0, dot));
  if (IsInternalTable(table)) return std::nullopt;
  const FieldsPtr fields = GetTableFields(table, source);
  if (const TTableFieldInfo* field = fields->Find(qualified.substr(dot + 1))) return *field;
  return std::nullopt;
}

void ClearSqlTranslationCache() {
  {
    FieldCache& cache = Cache();
    std::lock_guard guard(cache.lock);
    cache.tables.clear();
    // Inside the lock: a translation that read the old value may have met old entries;
    // one that reads the new value finds the cache empty.
    g_generation.fetch_add(1);
  }
  ClearKeptTranslations();
}

uint64_t TableFieldsGeneration() { return g_generation.load(); }

}  // namespace qel
