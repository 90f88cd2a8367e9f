/*
 * Keeps located addresses in a map under one lock, with the question upper-cased on every access
 * so that all spellings share one entry. Expired entries are dropped only when Find meets them.
 */
#include "wire/location_cache.h"

#include "foundation/ansi_case.h"
#include "platform/program.h"

namespace qel {

TLocationCache& TLocationCache::Instance() {
  static TLocationCache cache;
  return cache;
}

std::optional<std::string> TLocationCache::Find(std::string_view question) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(AnsiUpperCase(question));
  if (entry == entries_.end()) return std::nullopt;
  // An entry with expiry 5000 is still answered at tick 5000 and erased at 5001.
  if (entry->second.expiry != 0 && entry->second.expiry < platform::GetTickCount64()) {
    entries_.erase(entry);
    return std::nullopt;
  }
  return entry->second.address;
}

void TLocationCache::Store(std::string_view question, TAddrCacheInfo info) {
  const std::lock_guard lock(mutex_);
  // Replaces an earlier entry, its expiry included.
  entries_[AnsiUpperCase(question)] = std::move(info);
}

void TLocationCache::Remove(std::string_view question) {
  const std::lock_guard lock(mutex_);
  entries_.erase(AnsiUpperCase(question));
}

void TLocationCache::Clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace qel
