#include "foundation/shared_mon.h"

#include <memory>
#include <utility>

#include "foundation/published_value.h"

namespace qel {

const TGUID IID_ISharedMon = TGUID::Parse("{A2AE44DB-D5DF-4B7B-999F-AFA7C36304AA}");

namespace {

ComPtr<ISharedMon> MakeVoidMon() {
  return ComPtr<ISharedMon>(new TVoidSharedMon);
}

// Every request asks for the monitor, several times, and it is replaced only at start
// and stop: readers take no lock, and a replaced monitor stays alive for a reader that
// still holds it (the few monitors of a process are kept until it ends).
using MonitorSlot = TPublishedValue<ComPtr<ISharedMon>>;

MonitorSlot* MakeSlot() {
  auto* slot = new MonitorSlot();  // never destroyed: the process may log while it exits
  slot->Set(std::make_unique<const ComPtr<ISharedMon>>(MakeVoidMon()));
  return slot;
}

MonitorSlot& Slot() {
  static MonitorSlot& slot = *MakeSlot();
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

const ComPtr<ISharedMon>& SharedMon() {
  return *Slot().Get();
}

void SetSharedMon(ComPtr<ISharedMon> monitor) {
  if (!monitor) monitor = MakeVoidMon();
  Slot().Set(std::make_unique<const ComPtr<ISharedMon>>(std::move(monitor)));
}

}  // namespace qel
