// The process's memory of where libraries are served: locator questions ("command name")
// mapped to the address that answered them, each with an expiry. Questions compare
// without case. Every operation takes the cache's one lock, so any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

struct TAddrCacheInfo {
  std::string address;
  // Tick count (GetTickCount64) after which the entry is gone; 0: never.
  uint64_t expiry = 0;
};

class TLocationCache {
 public:
  // The process's cache.
  static TLocationCache& Instance();

  // The live address of the question. An entry whose expiry has passed is removed and
  // counts as missing.
  std::optional<std::string> Find(std::string_view question);
  void Store(std::string_view question, TAddrCacheInfo info);
  void Remove(std::string_view question);
  void Clear();

 private:
  std::mutex mutex_;
  std::map<std::string, TAddrCacheInfo> entries_;  // keyed by the upper-cased question
};

}  // namespace qel
