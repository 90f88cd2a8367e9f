// Destroy notifiers; see destroy_notifier.h.
#include "multidim/model/destroy_notifier.h"

#include <cstdint>

namespace qel {

void TNotifyingObject::AddDestroyNotifier(TDestroyCallback callback, void* data) {
  notifiers_.push_back({callback, data});
}

void TNotifyingObject::RemoveDestroyNotifier(TDestroyCallback callback, void* data) {
  for (auto it = notifiers_.begin(); it != notifiers_.end(); ++it) {
    if (it->Callback == callback && it->Data == data) {
      notifiers_.erase(it);
      return;
    }
  }
}

void TNotifyingObject::NotifyDestroyed() {
  // Taken out first: a callback may remove notifiers of its own while the list is walked.
  std::vector<TDestroyNotifier> notifiers = std::move(notifiers_);
  notifiers_.clear();
  for (const TDestroyNotifier& notifier : notifiers) notifier.Callback(notifier.Data, this);
}

}  // namespace qel
