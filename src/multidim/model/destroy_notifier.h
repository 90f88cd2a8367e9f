// Objects of the model that others reference without owning them (objects, attributes,
// conditions' sources) tell those holders when they are destroyed, so that a holder
// clears its plain pointer instead of keeping a dangling one. A holder that goes first
// takes its notifier back with RemoveDestroyNotifier.
#pragma once

#include <cstdint>
#include <vector>

namespace qel {

class TNotifyingObject;

// Called with the holder's data and the object being destroyed.
using TDestroyCallback = void (*)(void* data, TNotifyingObject* sender);

struct TDestroyNotifier {
  TDestroyCallback Callback;
  void* Data;
};

class TNotifyingObject {
 public:
  TNotifyingObject() = default;
  TNotifyingObject(const TNotifyingObject&) = delete;
  TNotifyingObject& operator=(const TNotifyingObject&) = delete;
  virtual ~TNotifyingObject() { NotifyDestroyed(); }

  void AddDestroyNotifier(TDestroyCallback callback, void* data);
  // Removes the first notifier with that callback and data; nothing when there is none.
  void RemoveDestroyNotifier(TDestroyCallback callback, void* data);
  int32_t DestroyNotifierCount() const { return static_cast<int32_t>(notifiers_.size()); }

 protected:
  // Calls every notifier once, in the order they were added. Derived classes call it
  // first in their destructor, while the whole object can still be looked at.
  void NotifyDestroyed();

 private:
  std::vector<TDestroyNotifier> notifiers_;
};

}  // namespace qel
