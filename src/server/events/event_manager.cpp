/*
 * Carries event listeners from registration to the call of their handlers. Registering, asking for
 * event names and firing fill a tag bag with an "action" and numbered entries, pass it through
 * Request and read the answer from the same bag; the store then saves or loads the listener rows.
 * In the master Request is a direct call, in a worker it is one exchange over a pipe, made in
 * turn. A row that matches goes to Dispatch, which collects the return values and calls the
 * handlers this process has added for the row's GUID. Handlers, cached names and the holder's name
 * each have their own lock.
 */
#include "server/events/event_manager.h"

#include <chrono>

#include "contract/interface_registry.h"
#include "foundation/ansi_case.h"
#include "foundation/log_files.h"
#include "foundation/named_pipe_stream.h"
#include "platform/debug_output.h"
#include "platform/named_mutex.h"
#include "recordset/recordset.h"
#include "recordset/variant_convert.h"
#include "server/events/event_keys.h"
#include "server/pipeline/input.h"

namespace qel {
namespace {

// Used twice in one request, first for this process's turn and then for the named mutex, so a
// caller may wait up to two minutes before it is refused.
constexpr uint32_t kEventLockWaitMs = 60000;
constexpr int32_t kEventPipeConnectMs = 10000;
// The coordination server answers after its own database work (a first load, a new
// signature, the listeners of "get_by_fields").
constexpr int32_t kEventAnswerWaitMs = 60000;

}  // namespace

HRESULT TqelVariantTagBagImpl::QueryInterface(const TGUID& iid, void** object) {
  // Both ids answer with the same pointer, as COM wants one identity per object. The caller owns
  // the reference added here and must release it.
  if (iid == IID_IUnknown || iid == IID_IqelVariantTagBag) {
    *object = static_cast<IqelVariantTagBag*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void TqelVariantTagBagImpl::SetValue(const char* name, const TqelVarData* value) {
  // A null value is not refused: the name is stored with a default Variant.
  bag_.SetValue(TextArg(name), value != nullptr ? ToVariant(*value) : Variant());
}

void TqelVariantTagBagImpl::GetValue(const char* name, TqelVarData* result) {
  FromVariant(bag_.GetValue(TextArg(name))).CopyTo(result);
}

void TqelVariantTagBagImpl::GetName(int32_t index, IqelString** result) {
  *result = MakeQelString(bag_.GetName(index)).Detach();
}

TEventManager::TEventManager(TEventManagerCoordServer* coord_server, std::string server_address)
    : coord_server_(coord_server), server_address_(std::move(server_address)) {
  // The master gets no mutex. In a worker, Request treats a missing mutex like a missing server
  // and raises. The instance name in the mutex's name keeps brokers of different instances from
  // waiting for each other.
  if (IsWorkerSide() && coord_server_ != nullptr)
    mutex_ = std::make_unique<platform::NamedMutex>("QELEVENT_MUTEXT_" +
                                                    coord_server_->InstanceName());
}

TEventManager::~TEventManager() = default;

void TEventManager::AddHandler(const TGUID& handler_class, TqelEventHandler handler, int32_t tag) {
  std::lock_guard guard(handlers_lock_);
  auto& list = handlers_[handler_class.ToString()];
  // The same code, object and tag are kept once, so adding a handler twice still needs one
  // removal. The same code and object under another tag is a separate entry and gets its own call.
  for (const TqelEventHandlerReg& reg : list)
    if (reg.Same(handler, tag)) return;
  list.push_back({handler, tag});
}

void TEventManager::RemoveHandler(const TGUID& handler_class, TqelEventHandler handler,
                                  int32_t tag) {
  std::lock_guard guard(handlers_lock_);
  const auto found = handlers_.find(handler_class.ToString());
  if (found == handlers_.end()) return;
  auto& list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Same(handler, tag)) {
      list.erase(it);
      break;
    }
  }
  // An empty list left behind would still be found by Dispatch and keep it from looking for the
  // GUID in another spelling.
  if (list.empty()) handlers_.erase(found);
}

size_t TEventManager::HandlerCount(const TGUID& handler_class) const {
  std::lock_guard guard(handlers_lock_);
  const auto found = handlers_.find(handler_class.ToString());
  return found == handlers_.end() ? 0 : found->second.size();
}

// The bag is question and answer in one: callers must take what they need from it, or set it
// again, before they reuse it. Raises EEventManagerError when no server is set or no turn is won.
void TEventManager::Request(const std::string& holder, TqelVariantTagBag& bag, IqelDataPool* caller) {
  if (!IsWorkerSide()) {
    if (coord_server_ == nullptr) throw EEventManagerError("No event coordination server");
    coord_server_->HandleRequest(bag, caller);
    return;
  }
  if (coord_server_ == nullptr || !mutex_) throw EEventManagerError("No event coordination server");
  // The in-process turn comes first, so at most one thread of this process waits for the named
  // mutex or holds it. If the turn is not won the mutex is not touched; if the mutex times out,
  // turn is given back on the way out.
  std::unique_lock turn(request_lock_, std::defer_lock);
  if (!turn.try_lock_for(std::chrono::milliseconds(kEventLockWaitMs)) ||
      !mutex_->WaitFor(kEventLockWaitMs)) {
    std::string held;
    {
      std::lock_guard guard(holder_lock_);
      // The name is known within this process alone. When another process holds the mutex, the
      // text after "locked:" stays empty.
      held = lock_holder_;
    }
    const std::string text = "Timeout waiting for TEventManager.Lock:" + holder + " locked:" + held;
    WriteLog(0, text, "EVM");
    throw EEventManagerError(text);
  }
  platform::OutputDebugText("STARTING " + holder);
  {
    std::lock_guard guard(holder_lock_);
    lock_holder_ = holder;
  }
  // Stands after turn and before pipe, so on return or exception the pipe is destroyed first, then
  // the mutex is released, and the process's turn ends last. The holder's name is cleared before
  // the release, while no other thread here can have set its own.
  struct EndRequest {
    TEventManager& manager;
    ~EndRequest() {
      std::lock_guard guard(manager.holder_lock_);
      platform::OutputDebugText("END " + manager.lock_holder_);
      manager.lock_holder_.clear();
      manager.mutex_->Release();
    }
  } end{*this};
  TNamedPipeClientStream pipe(TEventManagerCoordServer::PipeName(coord_server_->InstanceName()),
                              TNamedPipeStream::TAccess::kDuplex);
  try {
    if (!pipe.Connect(kEventPipeConnectMs, true))
      throw EEventManagerError("Could not begin event request. Server is unavaliable.");
  } catch (const std::exception& e) {
    throw EEventManagerError(std::string("Error opening TEventManager client connection:") + e.what());
  }
  pipe.SetTimeout(kEventAnswerWaitMs);
  WriteEventMessage(pipe, bag);
  ReadEventMessage(pipe, bag);
  try {
    pipe.Close();
  } catch (const std::exception& e) {
    throw EEventManagerError(std::string("Error ending request:") + e.what());
  }
}

// Works in two steps: the coordination server turns names and values into a signature id
// ("argskey") and a keys text, then the store saves the listener under both. Any answer but
// "register_success" raises before the store is touched.
void TEventManager::RegisterEvent(IEventSerializationProvider& store, IqelDataPool* pool, int32_t request_id,
                                  bool auto_reset, const Variant& due_date,
                                  const std::string& event_data, const TGUID& handler_class,
                                  const std::vector<Variant>& values,
                                  const std::vector<std::string>& ret_names,
                                  const std::vector<std::string>& arg_names,
                                  const std::string& event_name) {
  std::string ret_text;
  // Empty names are dropped and each other one ends in a comma: "A", "" and "B" become "A,B,".
  // Dispatch splits this text again when the listener fires.
  for (const std::string& name : ret_names)
    if (!name.empty()) ret_text += name + ",";
  TqelVariantTagBag bag;
  bag.SetValue("datasource", Variant(store.GetDataSource()));
  bag.SetValue("action", Variant(std::string("register")));
  bag.SetValue("count", Variant(static_cast<int32_t>(arg_names.size())));
  bag.SetValue("eventdata", Variant(event_data));
  bag.SetValue("name", Variant(event_name));
  bag.SetValue("guid", Variant(handler_class.ToString()));
  bag.SetValue("retnames", Variant(ret_text));
  bag.SetValue("transid", Variant(request_id));
  bag.SetValue("duedate", due_date);
  bag.SetValue("autoreset", Variant(auto_reset));
  // Each argument has its name in a numbered entry and its value under the name itself. Names ID
  // and KIND with the single value 7 give nm_0 = ID, ID = 7, nm_1 = KIND and KIND = Null. An empty
  // name keeps its numbered entry, so that the numbers still agree with "count".
  for (size_t i = 0; i < arg_names.size(); ++i) {
    bag.SetValue(EventNumbered("nm_", static_cast<int32_t>(i)), Variant(arg_names[i]));
    if (!arg_names[i].empty())
      bag.SetValue(arg_names[i], i < values.size() ? values[i] : Variant::Null());
  }
  Request("RegisterEventListener", bag, pool);
  if (EventBagText(bag, "action") != "register_success")
    throw EEventManagerError("Error registering event:" + EventBagText(bag, "error_msg"));
  store.SaveEvent(request_id, EventBagInt(bag, "argskey"), auto_reset, due_date, ret_text, event_data,
                  handler_class.ToString(), EventBagText(bag, "keys"));
}

void TEventManager::UnregisterEvent(IEventSerializationProvider& store, int32_t request_id,
                                    const std::string& event_data, const TGUID& handler_class,
                                    const std::string&) {
  // The event name plays no part: the store gets the handler and the event data, and the
  // coordination server is not asked.
  store.DeleteHandler(request_id, handler_class.ToString(), event_data);
}

bool TEventManager::HasListeners(const std::string& data_source, const std::string& event_name,
                                 int32_t names_version, IqelDataPool* pool) {
  if (!IsWorkerSide())
    return coord_server_ != nullptr && coord_server_->HasListeners(data_source, event_name, pool);
  // Held during the request too, so threads that need the same new names wait for one fetch
  // instead of each making their own. Lookups for other data sources wait as well.
  std::lock_guard guard(names_lock_);
  TCachedNames& cached = cached_names_[data_source];
  // A new entry starts at version -1, so a caller with version 0 or higher gets a fetch the first
  // time.
  if (cached.version != names_version) {
    TqelVariantTagBag bag;
    bag.SetValue("datasource", Variant(data_source));
    bag.SetValue("action", Variant(std::string("get_event_names")));
    Request("HasListeners", bag, pool);
    if (EventBagText(bag, "action") != "get_event_names_success")
      throw EEventManagerError("Error getting event names");
    // The old names go only after a good answer, and the version is noted last. A failed request
    // therefore leaves the old version in place, and the next call with the new one asks again.
    cached.names.clear();
    const std::string text = EventBagText(bag, "event_names");
    size_t start = 0;
    // Takes one name per line, with or without a carriage return, and skips empty lines:
    // "A\r\n\r\nB" gives A and B.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) cached.names.insert(line);
      start = end + 1;
    }
    cached.version = names_version;
  }
  return cached.names.count(event_name) > 0;
}

// Needs one or two requests. The first sends the event name and at most one argument; the server
// answers with the matches, or with "field_request" and the names of the arguments it wants, which
// go out in the second. The matches are then loaded from the store and dispatched row by row.
void TEventManager::TriggerEvent(IEventSerializationProvider& store, int32_t request_id,
                                 IqelDataPool* pool, IqelOutput* output, TqelInput& input,
                                 const std::string& event_name, bool& fired, bool& has_events) {
  fired = false;
  has_events = false;
  TqelVariantTagBag bag;
  // Request puts its answer into this same bag and so replaces "action"; the heading has to be set
  // again before a second request.
  auto head = [&] {
    bag.SetValue("datasource", Variant(store.GetDataSource()));
    bag.SetValue("action", Variant(std::string("get_argkeys_by_fields")));
    bag.SetValue("name", Variant(event_name));
    bag.SetValue("transid", Variant(request_id));
  };
  head();
  // The call's auto-increment parameter, when it has one, usually names what happened.
  int32_t count = 0;
  TqelRecordset& params = input.Params();
  for (int32_t i = 0; i < params.GetFieldCount(); ++i) {
    const TQELSymbolDef& def = params.GetFieldDef(i);
    // The loop stops at the first parameter of this format, so the count sent is 0 or 1.
    if (def.Format() != '+') continue;
    VarData value;
    input.GetParamValue(i, value.Out());
    bag.SetValue("nm_0", Variant(def.Name()));
    bag.SetValue(def.Name(), ToVariant(value.Raw()));
    count = 1;
    break;
  }
  bag.SetValue("count", Variant(count));
  Request("TriggerEvent_", bag, pool);
  std::string action = EventBagText(bag, "action");
  if (action != "get_argkeys_by_fields_success" && action != "field_request")
    throw EEventManagerError("Error processing event:" + EventBagText(bag, "error_msg"));
  has_events = bag.GetValue("has_events").AsBool();
  if (action == "field_request") {
    const int32_t asked = EventBagInt(bag, "count");
    // With no arguments asked for there is nothing to match: fired stays false, while has_events
    // keeps what the first answer said.
    if (asked <= 0) return;
    // The names and their count are still in the bag from the answer, so just the values are
    // added. A name the call has no parameter for goes back without one.
    for (int32_t i = 0; i < asked; ++i) {
      const std::string name = EventBagText(bag, EventNumbered("nm_", i).c_str());
      const int32_t index = input.GetParamIndex(name.c_str());
      if (index < 0) continue;
      VarData value;
      input.GetParamValue(index, value.Out());
      bag.SetValue(name, ToVariant(value.Raw()));
    }
    head();
    Request("TriggerEvent", bag, pool);
    action = EventBagText(bag, "action");
    if (action != "get_argkeys_by_fields_success")
      throw EEventManagerError("Error processing event:" + EventBagText(bag, "error_msg"));
    has_events = bag.GetValue("has_events").AsBool();
  }
  // Each match is a pair of keys text and signature id: an "args_count" of 2 loads keys_0 with
  // argskey_0, then keys_1 with argskey_1.
  const int32_t matched = EventBagInt(bag, "args_count");
  for (int32_t n = 0; n < matched; ++n) {
    const std::string keys = EventBagText(bag, EventNumbered("keys_", n).c_str());
    const int32_t args_key = EventBagInt(bag, EventNumbered("argskey_", n).c_str());
    store.LoadEventsByKeys(request_id, keys, args_key, [&](const TEventListenerRow& row) {
      // Tells that a stored listener matched, not that a handler ran: Dispatch may find none in
      // this process.
      fired = true;
      Dispatch(row, event_name, pool, output, static_cast<IqelInput*>(&input));
    });
  }
}

void TEventManager::Dispatch(const TEventListenerRow& row, const std::string& event_name,
                             IqelDataPool* pool, IqelOutput* output, IqelInput* input) {
  ComPtr<TqelVariantTagBagImpl> values;
  // Without return names or without an output no bag is made, and the handlers get null for it,
  // even where the input could have supplied a value.
  if (!row.ret_names.empty() && output != nullptr) {
    values = ComPtr<TqelVariantTagBagImpl>(new TqelVariantTagBagImpl);
    for (const std::string& name : SplitEventSignature(row.ret_names)) {
      VarData value;
      // The output goes before the input: a name is looked up among the parameters only when the
      // output has no such field. One found in neither is left out of the bag.
      const int32_t field = output->GetFieldIndex(name.c_str());
      if (field >= 0) {
        output->GetFieldValue(field, value.Out());
      } else {
        const int32_t param = input != nullptr ? input->GetParamIndex(name.c_str()) : -1;
        if (param < 0) continue;
        input->GetParamValue(param, value.Out());
      }
      values->Bag().SetValue(name, ToVariant(value.Raw()));
    }
  }
  // The lock is not recursive, so a handler that adds or removes handlers would block on it if it
  // were still held during the calls. Such changes count from the next row on.
  std::vector<TqelEventHandlerReg> copy;
  {
    std::lock_guard guard(handlers_lock_);
    const auto found = handlers_.find(row.handler_guid);
    if (found == handlers_.end()) {
      // GUID texts of other spellings (case) name the same handler class.
      for (const auto& [guid, list] : handlers_)
        if (AnsiSameText(guid, row.handler_guid)) copy = list;
    } else {
      copy = found->second;
    }
  }
  // The reference in values is dropped on return, so a handler that keeps the bag must add its
  // own.
  IUnknown* bag = values ? static_cast<IqelVariantTagBag*>(values.Get()) : nullptr;
  for (const TqelEventHandlerReg& reg : copy)
    reg.handler.code(reg.handler.object, event_name.c_str(), pool, output, input, bag,
                     row.event_data.c_str());
}

int32_t TEventManager::GetNamesVersion() const {
  // A worker answers 0 here; its HasListeners compares against the version its caller passes in.
  return coord_server_ != nullptr && !IsWorkerSide() ? coord_server_->GetNamesVersion() : 0;
}

}  // namespace qel
