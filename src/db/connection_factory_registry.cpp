#include "db/connection_factory_registry.h"

#include <mutex>
#include <utility>

#include "foundation/text_compare.h"

namespace qel {
namespace {

struct TFactoryEntry {
  std::string dialect;
  TConnectionFactoryClass factory_class;
};

// Written while the program starts and read afterwards; the lock only keeps a late
// registration (tests, a library loaded later) from racing a look-up.
std::mutex registry_lock;
std::vector<TFactoryEntry>& Registry() {
  static std::vector<TFactoryEntry> entries;
  return entries;
}

}  // namespace

void RegisterConnectionFactory(std::string_view dialect, TConnectionFactoryClass factory_class) {
  std::lock_guard lock(registry_lock);
  Registry().push_back({std::string(dialect), factory_class});
}

ComPtr<IqelConnectionFactory> GetConnectionFactory(std::string_view dialect) {
  TConnectionFactoryClass factory_class = nullptr;
  {
    std::lock_guard lock(registry_lock);
    for (const TFactoryEntry& entry : Registry()) {
      if (CompareTextAscii(entry.dialect, dialect) == 0) {
        factory_class = entry.factory_class;
        break;
      }
    }
  }
  if (!factory_class) return {};
  return factory_class();
}

std::vector<std::string> RegisteredDialects() {
  std::lock_guard lock(registry_lock);
  std::vector<std::string> names;
  for (const TFactoryEntry& entry : Registry()) names.push_back(entry.dialect);
  return names;
}

void ClearConnectionFactories() {
  std::lock_guard lock(registry_lock);
  Registry().clear();
}

}  // namespace qel
