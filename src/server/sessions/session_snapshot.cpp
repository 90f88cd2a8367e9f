#include "server/sessions/session_snapshot.h"

#include "foundation/exception.h"
#include "server/sessions/session_manager.h"

namespace qel {

namespace {

std::vector<TqelSessionItem> CopyKeyedSessions(TqelSessionManager& manager) {
  std::vector<TqelSessionItem> items;
  const int32_t count = manager.Count();
  items.reserve(static_cast<std::size_t>(count));
  const double now = manager.Now();
  for (int32_t i = 0; i < count; ++i) {
    const TqelSession* session = manager.Items(i);
    // An ended session (a logout, a kill) waits only for its holders to let go (a call
    // still running on it, the connection that logged in on it): it is no longer listed.
    if (session->Key().empty() || !session->Alive()) continue;
    items.push_back({session->Key(), session->WorkstationId(), session->ClientAddress(),
                     session->UserName(), session->Created(), !session->IsExpired(now)});
  }
  return items;
}

}  // namespace

void TqelSessionSnapShot::Refresh() {
  manager_.Lock();
  try {
    items_ = CopyKeyedSessions(manager_);
  } catch (...) {
    manager_.Unlock();
    throw;
  }
  manager_.Unlock();
}

TqelSessionItem TqelSessionSnapShot::GetItem(int32_t index) const {
  if (index < 0 || index >= Count())
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<std::size_t>(index)];
}

}  // namespace qel
