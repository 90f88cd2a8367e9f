/*
 * Puts the calls a running method makes on the event system through to the process's event
 * manager. Registering and unregistering follow one path: the name is split into data source and
 * event, the result is logged, a store for that data source is made over the call's data pool, and
 * the manager gets the store, the request id and the bare event name. Handler calls need neither
 * name nor store and go straight to the manager.
 */
#include "server/events/event_controller.h"

#include <vector>

#include "foundation/log_files.h"
#include "server/seams/data_pool_services.h"
#include "server/events/event_manager.h"
#include "server/pipeline/input.h"

namespace qel {

TqelEventController::TqelEventController(TEventManager* manager, TqelInput* input,
                                         IqelDataPool* pool)
    : manager_(manager), input_(input), pool_(pool) {}

HRESULT TqelEventController::QueryInterface(const TGUID& iid, void** object) {
  // The interface has no identifier of its own: only IUnknown's is answered.
  if (iid == IID_IUnknown) {
    *object = static_cast<IqelEventManager*>(this);
    // The caller gets a reference of its own and has to release it.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Raises instead of returning null, so the methods here use the result unchecked.
TEventManager& TqelEventController::Manager() {
  if (manager_ == nullptr) throw EEventManagerError("No event manager in this process");
  return *manager_;
}

// Empty for a call without a data pool, which sends ParseEventName to its last rule, the part
// before the first dot.
std::string TqelEventController::DefaultAlias() {
  if (!pool_) return {};
  ComPtr<IqelString> alias;
  pool_->GetDefaultAlias(alias.Receive());
  return ToStdString(alias.Get());
}

// With default alias MAIN, "SALES:orders.update" gives SALES and "orders.update", while
// "orders.update" gives MAIN and "orders.update". Without a default the latter gives "orders" and
// the whole "orders.update": the prefix stays in the event name. A name with neither colon nor dot
// then has an empty data source.
std::pair<std::string, std::string> TqelEventController::ParseEventName(
    const std::string& name, const std::string& default_alias) {
  const size_t colon = name.find(':');
  if (colon != std::string::npos) return {name.substr(0, colon), name.substr(colon + 1)};
  if (!default_alias.empty()) return {default_alias, name};
  const size_t dot = name.find('.');
  return {dot == std::string::npos ? std::string() : name.substr(0, dot), name};
}

void TqelEventController::AddHandler(const TGUID& handler_class, TqelEventHandler handler) {
  Manager().AddHandler(handler_class, handler, 0);
}

void TqelEventController::RemoveHandler(const TGUID& handler_class, TqelEventHandler handler) {
  Manager().RemoveHandler(handler_class, handler, 0);
}

void TqelEventController::RegisterEvent(const char* event_name, const char* const* arg_names,
                                        int32_t arg_names_high, const char* const* ret_names,
                                        int32_t ret_names_high, const TqelVarData* arg_values,
                                        int32_t arg_values_high, const TGUID& handler_class,
                                        const char* event_data, bool auto_reset) {
  const std::string name(TextArg(event_name));
  const std::string alias = DefaultAlias();
  const auto [data_source, event] = ParseEventName(name, alias);
  WriteLog(0, "REGISTER_EVENT NAME=" + name + " DS=" + data_source + " DP=" + alias);
  std::vector<std::string> args, rets;
  std::vector<Variant> values;
  // The "high" arguments are last indexes, not counts: 1 reads two names, -1 reads none.
  for (int32_t i = 0; arg_names != nullptr && i <= arg_names_high; ++i) {
    args.emplace_back(TextArg(arg_names[i]));
    // One value per argument name: the names bound both lists.
    values.push_back(arg_values != nullptr && i <= arg_values_high ? ToVariant(arg_values[i])
                                                                    : Variant::Null());
  }
  for (int32_t i = 0; ret_names != nullptr && i <= ret_names_high; ++i)
    rets.emplace_back(TextArg(ret_names[i]));
  const TEventStorePtr store = DataPoolServices().CreateEventStore(data_source, pool_.Get());
  if (!store) throw EEventManagerError("No event store for the data source " + data_source);
  Manager().RegisterEvent(*store, pool_.Get(), input_ != nullptr ? input_->GetRequestId() : 0, auto_reset,
                          Variant::Null(), std::string(TextArg(event_data)), handler_class, values,
                          rets, args, event);
}

// The name goes through the same split as in RegisterEvent, so a name without a colon reaches the
// same data source only while the call's default alias is the same.
void TqelEventController::UnregisterEvent(const char* event_name, const TGUID& handler_class,
                                          const char* event_data) {
  const std::string name(TextArg(event_name));
  const std::string alias = DefaultAlias();
  const auto [data_source, event] = ParseEventName(name, alias);
  WriteLog(0, "UNREGISTER_EVENT NAME=" + name + " DS=" + data_source + " DP=" + alias);
  const TEventStorePtr store = DataPoolServices().CreateEventStore(data_source, pool_.Get());
  if (!store) throw EEventManagerError("No event store for the data source " + data_source);
  Manager().UnregisterEvent(*store, input_ != nullptr ? input_->GetRequestId() : 0,
                            std::string(TextArg(event_data)), handler_class, event);
}

}  // namespace qel
