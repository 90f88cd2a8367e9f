/*
 * Keeps the reference count, the listeners and the live-object count of component objects. The
 * count starts at 0, so an object needs its first AddRef from whoever made it; the Release that
 * brings it back to 0 ends the object.
 */
#include "foundation/com_object.h"

namespace qel {

namespace {

std::atomic<int32_t> live_objects{0};

}  // namespace

TCOMObject::TCOMObject(IUnknown* controller) : controller_(controller) {
  ++live_objects;
}

TCOMObject::~TCOMObject() {
  // After a normal Release the list is already empty; this covers an object destroyed in another
  // way.
  ReleaseListeners();
  controller_.Reset();
  --live_objects;
}

int32_t TCOMObject::LiveObjects() {
  return live_objects.load();
}

HRESULT TCOMObject::QueryInterface(const TGUID& iid, void** object) {
  return DoQueryInterface(iid, object);
}

HRESULT TCOMObject::DoQueryInterface(const TGUID& iid, void** object) {
  if (iid == IID_IUnknown || iid == IID_ICOMObject) {
    *object = static_cast<ICOMObject*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

int32_t TCOMObject::AddRef() {
  return ++count_;
}

int32_t TCOMObject::Release() {
  const int32_t left = --count_;
  if (left == 0) {
    LastRelease();
    ReleaseListeners();
    delete this;
  }
  // The count was copied to a local because the object may be gone by now.
  return left;
}

void TCOMObject::AddListener(ICOMObjectListener* listener) {
  if (!listener) return;
  if (!listeners_) listeners_ = std::make_unique<winutils::TList<ICOMObjectListener*>>();
  listener->AddRef();
  listeners_->Add(listener);
}

void TCOMObject::RemoveListener(ICOMObjectListener* listener) {
  // Only a listener found in the list is released, matching the AddRef made when it was added.
  if (listeners_ && listeners_->Remove(listener) >= 0) listener->Release();
}

void TCOMObject::ReleaseListeners() {
  IUnknown* self = static_cast<ICOMObject*>(this);
  while (listeners_ && listeners_->Count() > 0) {
    // Takes over the list's reference and removes the entry before the call, so the listener stays
    // alive while it is told and may itself change the list.
    const auto listener = ComPtr<ICOMObjectListener>::Attach(listeners_->Get(0));
    listeners_->Delete(0);
    listener->ObjectReleased(self);
  }
}

}  // namespace qel
