// The part of the event system that lives in every broker process: the in-process
// handlers of events, the way to the coordination server (in-process in the master, over
// the coordination pipe in a worker), and the firing of handlers after a call.
//
// A worker's requests to the coordination server are serialised among the processes of
// its broker instance by the named mutex "QELEVENT_MUTEXT_" and the instance name, held
// only while the request crosses the pipe; the master's own requests do not take it (the
// coordination server guards its own state). Handlers are kept under a lock of their own
// and called from a copy of their list, so a handler may add or remove handlers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/com.h"
#include "foundation/variant.h"
#include "recordset/server_objects.h"
#include "recordset/variant_tag_bag.h"
#include "server/events/event_coord_server.h"
#include "server/events/event_store.h"

namespace qel {

namespace platform {
class NamedMutex;
}
class TqelInput;

QEL_DECLARE_EXCEPTION(EEventManagerError, Exception);

struct TqelEventHandlerReg {
  TqelEventHandler handler;
  int32_t tag = 0;
  bool Same(const TqelEventHandler& other, int32_t other_tag) const {
    return handler.code == other.code && handler.object == other.object && tag == other_tag;
  }
};

// Return values of a fired event as IqelVariantTagBag; owns its bag.
class TqelVariantTagBagImpl final : public RefCounted, public IqelVariantTagBag {
 public:
  TqelVariantTagBagImpl() = default;
  HRESULT QueryInterface(const TGUID& iid, void** object) override;
  int32_t AddRef() override { return AddRefImpl(); }
  int32_t Release() override { return ReleaseImpl(); }
  void SetValue(const char* name, const TqelVarData* value) override;
  void GetValue(const char* name, TqelVarData* result) override;
  int32_t GetCount() override { return bag_.GetCount(); }
  void GetName(int32_t index, IqelString** result) override;

  TqelVariantTagBag& Bag() { return bag_; }

 private:
  TqelVariantTagBag bag_;
};

class TEventManager {
 public:
  // The master passes its coordination server and an empty address; a worker passes a
  // non-serving one (for the instance name) and the text after -EVMAN.
  TEventManager(TEventManagerCoordServer* coord_server, std::string server_address);
  ~TEventManager();
  TEventManager(const TEventManager&) = delete;
  TEventManager& operator=(const TEventManager&) = delete;

  void AddHandler(const TGUID& handler_class, TqelEventHandler handler, int32_t tag);
  void RemoveHandler(const TGUID& handler_class, TqelEventHandler handler, int32_t tag);
  size_t HandlerCount(const TGUID& handler_class) const;

  // Registers a persistent listener: the coordination server gives the signature's id and
  // the keys of the values, the store keeps the listener. `pool` is the calling request's
  // data pool (the store's), over which the coordination server reads what it must.
  void RegisterEvent(IEventSerializationProvider& store, IqelDataPool* pool, int32_t request_id, bool auto_reset,
                     const Variant& due_date, const std::string& event_data,
                     const TGUID& handler_class, const std::vector<Variant>& values,
                     const std::vector<std::string>& ret_names,
                     const std::vector<std::string>& arg_names, const std::string& event_name);
  // Deletes the stored listeners of the handler with that event data.
  void UnregisterEvent(IEventSerializationProvider& store, int32_t request_id,
                       const std::string& event_data, const TGUID& handler_class,
                       const std::string& event_name);
  // Whether listeners were ever registered for the event in the data source. A worker
  // fetches the data source's event names again when the version differs from the one
  // it fetched them at. `pool`: the calling request's data pool, when there is one.
  bool HasListeners(const std::string& data_source, const std::string& event_name,
                     int32_t names_version, IqelDataPool* pool = nullptr);
  // Fires the handlers of the listeners that match the finished call's arguments.
  void TriggerEvent(IEventSerializationProvider& store, int32_t request_id, IqelDataPool* pool,
                    IqelOutput* output, TqelInput& input, const std::string& event_name,
                    bool& fired, bool& has_events);
  int32_t GetNamesVersion() const;

  bool IsWorkerSide() const { return !server_address_.empty(); }

 private:
  struct TCachedNames {
    int32_t version = -1;
    std::set<std::string, TEventNameLess> names;
  };

  // One request to the coordination server, answered in the bag; in the master the server
  // reads the store over the caller's data pool.
  void Request(const std::string& holder, TqelVariantTagBag& bag, IqelDataPool* caller);
  void Dispatch(const TEventListenerRow& row, const std::string& event_name, IqelDataPool* pool,
                IqelOutput* output, IqelInput* input);

  TEventManagerCoordServer* coord_server_;
  const std::string server_address_;

  mutable std::mutex handlers_lock_;
  std::map<std::string, std::vector<TqelEventHandlerReg>> handlers_;  // GUID text -> handlers

  std::timed_mutex request_lock_;  // this process's turn; the named mutex is the instance's
  std::unique_ptr<platform::NamedMutex> mutex_;
  std::mutex holder_lock_;
  std::string lock_holder_;  // the request that holds the turn, for the time-out's message

  std::mutex names_lock_;
  std::map<std::string, TCachedNames, TEventNameLess> cached_names_;  // per data source
};

}  // namespace qel
