#include "foundation/shared_mon.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qel {

const TGUID IID_ISharedMon = TGUID::Parse("{A2AE44DB-D5DF-4B7B-999F-AFA7C36304AA}");

namespace {

ComPtr<ISharedMon> MakeVoidMon() {
  return ComPtr<ISharedMon>(new TVoidSharedMon);
}

// Every request asks for the monitor and it is replaced only at start and stop: readers
// share the lock.
struct MonitorSlot {
  std::shared_mutex lock;
  ComPtr<ISharedMon> monitor = MakeVoidMon();
};

MonitorSlot& Slot() {
  static MonitorSlot slot;
  return slot;
}

}  // namespace

HRESULT TVoidSharedMon::QueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_ISharedMon || iid == IID_IUnknown) {
    *object = static_cast<ISharedMon*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ComPtr<ISharedMon> SharedMon() {
  MonitorSlot& slot = Slot();
  std::shared_lock guard(slot.lock);
  return slot.monitor;
}

void SetSharedMon(ComPtr<ISharedMon> monitor) {
  if (!monitor) monitor = MakeVoidMon();
  MonitorSlot& slot = Slot();
  std::lock_guard guard(slot.lock);
  std::swap(slot.monitor, monitor);
  // The previous monitor now sits in the parameter, released after the lock is left.
}

}  // namespace qel
