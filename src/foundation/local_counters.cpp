/*
 * Keeps the process's counter callbacks in one list under a reader-writer lock, shared by lookups
 * and exclusive for changes.
 */
#include "foundation/local_counters.h"

#include <mutex>

#include "foundation/ansi_case.h"

namespace qel {
namespace {

bool IsLocalHost(const std::string& host) {
  return host.empty() || host == "127.0.0.1" || AnsiSameText(host, "localhost");
}

}  // namespace

TLocalCounters& TLocalCounters::Instance() {
  static TLocalCounters counters;
  return counters;
}

TLocalCounter* TLocalCounters::Register(std::string host, int32_t port, TCounterRequest request) {
  std::unique_lock lock(mutex_);
  // List nodes never move, so this pointer stays valid until Unregister.
  return &counters_.emplace_back(std::move(host), port, std::move(request));
}

// Hands out a copy of the callback, so the caller runs it without the lock, even after its entry
// is removed.
TCounterRequest TLocalCounters::FindProvider(const std::string& host, int32_t port) const {
  std::shared_lock lock(mutex_);
  for (const TLocalCounter& counter : counters_)
    if (counter.port == port && (IsLocalHost(host) || AnsiSameText(counter.host, host)))
      return counter.request;
  return {};
}

void TLocalCounters::Unregister(TLocalCounter* counter) {
  std::unique_lock lock(mutex_);
  // Matches by address; null removes nothing.
  counters_.remove_if([counter](const TLocalCounter& item) { return &item == counter; });
}

}  // namespace qel
