// What a running method sees of the event system (IqelEventManager, through
// IqelInput::GetEventManager): the request pipeline makes one per call over the call's
// input and data pool. Handlers go to the process's event manager; registrations are
// stored in the data source the event name gives ("SALES:orders.customers.update"), else
// the call's default data source, else the part of the name before its first ".".
#pragma once

#include <string>
#include <utility>

#include "foundation/com.h"
#include "recordset/server_objects.h"

namespace qel {

class TEventManager;
class TqelInput;

class TqelEventController final : public RefCounted, public IqelEventManager {
 public:
  // The input is not counted (it owns the reference to this controller); the pool is.
  TqelEventController(TEventManager* manager, TqelInput* input, IqelDataPool* pool);

  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }

  void AddHandler(const TGUID& handler_class, TqelEventHandler handler) override;
  void RemoveHandler(const TGUID& handler_class, TqelEventHandler handler) override;
  void RegisterEvent(const char* event_name, const char* const* arg_names, int32_t arg_names_high,
                     const char* const* ret_names, int32_t ret_names_high,
                     const TqelVarData* arg_values, int32_t arg_values_high,
                     const TGUID& handler_class, const char* event_data, bool auto_reset) override;
  void UnregisterEvent(const char* event_name, const TGUID& handler_class,
                       const char* event_data) override;

  // Data source and event name of a name as a method gives it; the default alias is the
  // call's.
  static std::pair<std::string, std::string> ParseEventName(const std::string& name,
                                                            const std::string& default_alias);

 private:
  TEventManager& Manager();
  std::string DefaultAlias();

  TEventManager* manager_;
  TqelInput* input_;
  ComPtr<IqelDataPool> pool_;
};

}  // namespace qel
