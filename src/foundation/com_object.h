// TCOMObject: the base of the component layer's objects. It keeps the controller it was
// made for, counts its references atomically, and keeps listeners that are told when it
// goes away. A process-wide count of live objects helps to find leaks.
//
// Objects are made with TCOMObject::Create<T>(controller, ...), which runs Initialize
// after construction (a virtual constructor in all but name). When the last reference
// goes: LastRelease, then the listeners are told, then the object is destroyed, which
// lets go of the controller. A class that adds interfaces of its own forwards their
// IUnknown operations with QEL_COM_OBJECT_IUNKNOWN and answers them in DoQueryInterface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "foundation/component_interfaces.h"
#include "foundation/light_list.h"

namespace qel {

class TCOMObject : public ICOMObject {
 public:
  template <typename T, typename... Args>
  static ComPtr<T> Create(IUnknown* controller, Args&&... args) {
    ComPtr<T> object(new T(controller, std::forward<Args>(args)...));
    static_cast<TCOMObject*>(object.Get())->Initialize();
    return object;
  }

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override;
  int32_t Release() override;

  void AddListener(ICOMObjectListener* listener) override;
  void RemoveListener(ICOMObjectListener* listener) override;
  void ReleaseListeners() override;

  IUnknown* Controller() const { return controller_.Get(); }
  int32_t ReferenceCount() const { return count_.load(); }
  static int32_t LiveObjects();

 protected:
  explicit TCOMObject(IUnknown* controller);
  virtual ~TCOMObject();
  TCOMObject(const TCOMObject&) = delete;
  TCOMObject& operator=(const TCOMObject&) = delete;

  virtual void Initialize() {}
  // Called once when the count drops to 0, before the listeners are told.
  virtual void LastRelease() {}
  // Answers S_OK with one added reference, or E_NOINTERFACE.
  virtual HRESULT DoQueryInterface(const TGUID& iid, void** object);

 private:
  ComPtr<IUnknown> controller_;
  std::atomic<int32_t> count_{0};
  std::unique_ptr<winutils::TList<ICOMObjectListener*>> listeners_;  // counted; made on demand
};

// IUnknown of a further interface, answered by the TCOMObject base.
#define QEL_COM_OBJECT_IUNKNOWN                                      \
  HRESULT QueryInterface(const TGUID& iid, void** object) override { \
    return TCOMObject::QueryInterface(iid, object);                  \
  }                                                                  \
  int32_t AddRef() override {                                        \
    return TCOMObject::AddRef();                                     \
  }                                                                  \
  int32_t Release() override {                                       \
    return TCOMObject::Release();                                    \
  }

}  // namespace qel
