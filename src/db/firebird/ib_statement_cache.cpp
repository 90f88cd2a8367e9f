// The connection's statements: new ones, and the cache that keeps prepared statements for
// the next calls (those of one transaction, found by their exact text).
#include "db/firebird/ib_connection.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log_files.h"

namespace qel {
namespace {

// At this size CacheQuery refuses newcomers instead of evicting an older entry, and ReleaseQuery
// then deletes the refused query.
constexpr size_t kMaxCachedQueries = 250;

}  // namespace

// Emptying the cache also clears started_here_, so queries released later in the same transaction
// are deleted, not cached, until StartTransaction sets it again. Statements still in use only lose
// their open results; their objects stay alive.
void TqelIBConnection::CloseAllStatements() {
  ClearQueryCache();
  WriteLog(5, [&] { return "CLOSE_QUERIES COUNT=" + std::to_string(db_.Statements().size()); });
  for (TIBSQL* sql : db_.Statements()) sql->Close();
}

void TqelIBConnection::NewQuery(IqelQuery** result) {
  auto* query = new TqelIBQuery(*this, sub_active_ ? sub_.get() : transaction_.get());
  queries_.insert(query);
  *result = ComPtr<IqelQuery>(query).Detach();
}

void TqelIBConnection::PrepareQuery(const char* sql, IqelQuery** result) {
  // While a subtransaction is active the cache is passed over, and NewQuery binds a fresh
  // statement to sub_.
  if (!sub_active_) {
    if (TqelIBQuery* cached = TakeCachedQuery(TextArg(sql))) {
      *result = ComPtr<IqelQuery>(cached).Detach();
      return;
    }
  }
  const std::string text(TextArg(sql));
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(text.c_str());
  *result = query.Detach();
}

ComPtr<IqelQuery> TqelIBConnection::Query(const std::string& sql) {
  ComPtr<IqelQuery> query;
  NewQuery(query.Receive());
  query->SetSQL(sql.c_str());
  return query;
}

int32_t TqelIBConnection::CachedQueryCount() const {
  std::lock_guard guard(cache_lock_);
  return static_cast<int32_t>(cache_.size());
}

// True means the cache now owns the pointer; false leaves it with the caller.
bool TqelIBConnection::CacheQuery(TqelIBQuery* query) {
  if (sub_active_ || !started_here_) return false;
  const std::size_t key = std::hash<std::string_view>{}(query->Text());
  std::lock_guard guard(cache_lock_);
  if (cache_.size() >= kMaxCachedQueries) return false;
  // The key is only a hash, so different texts can share it and the texts themselves are compared.
  // A second query with the same text is refused.
  auto range = cache_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->Text() == query->Text()) return false;
  query->Close();
  // Reuses the map node that TakeCachedQuery extracted, which saves an allocation for each take
  // and return; the insert leaves the spare empty again.
  if (spare_cache_entry_.empty()) {
    cache_.emplace(key, query);
  } else {
    spare_cache_entry_.key() = key;
    spare_cache_entry_.mapped() = query;
    cache_.insert(std::move(spare_cache_entry_));
  }
  return true;
}

// The entry leaves the cache when taken, so two callers cannot be handed the same query.
TqelIBQuery* TqelIBConnection::TakeCachedQuery(std::string_view sql) {
  const std::size_t key = std::hash<std::string_view>{}(sql);
  std::lock_guard guard(cache_lock_);
  auto range = cache_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    // The text must match exactly: 'a' and 'A' are different values.
    if (it->second->Text() == sql) {
      TqelIBQuery* query = it->second;
      spare_cache_entry_ = cache_.extract(it);
      return query;
    }
  }
  return nullptr;
}

void TqelIBConnection::UncacheQuery(TqelIBQuery* query) {
  std::lock_guard guard(cache_lock_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second == query) {
      cache_.erase(it);
      return;
    }
  }
}

void TqelIBConnection::ClearQueryCache() {
  // The entries are swapped out so that the deletes run without the lock, which UncacheQuery would
  // need if a destructor called it.
  decltype(cache_) cached;
  {
    std::lock_guard guard(cache_lock_);
    cached.swap(cache_);
  }
  for (auto& [key, query] : cached) {
    try {
      delete query;
    } catch (...) {
    }
  }
  started_here_ = false;
}

void TqelIBConnection::ReleaseQuery(TqelIBQuery* query) {
  // CacheQuery comes last because it has effects: it closes the query and takes it over.
  if (!query->Cacheable() || !query->SQL().Prepared() || query->QueryPrepareRatio() <= 0.1 ||
      !CacheQuery(query)) {
    delete query;
  }
}

}  // namespace qel
