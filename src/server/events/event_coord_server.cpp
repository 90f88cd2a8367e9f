/*
 * Keeps the argument signatures of events in memory and answers bag requests from them, reading
 * listener rows from the stores. A pipe request runs through Serve and ServeOne into
 * HandleRequest, where callers in the process enter directly. HandleRequest loads the data source
 * if needed, acts on the "action" field and writes the answer into the same bag. A look-up can
 * take two rounds: when the bag's argument names do not fit the event, MatchSignatures answers
 * with the names wanted, to be sent again with their values. The registry, the set of loaded
 * sources and the storing of new signatures each have their own lock.
 */
#include "server/events/event_coord_server.h"

#include "foundation/byte_stream.h"
#include "foundation/little_endian.h"
#include "foundation/log_files.h"
#include "foundation/named_pipe_stream.h"
#include "platform/debug_output.h"
#include "recordset/variant_convert.h"
#include "server/events/event_keys.h"

namespace qel {
namespace {

// The stop cancels the listen: it waits without a time-out.
constexpr int32_t kCoordListenWaitMs = -1;
// How long the server waits for the rest of a client's message or for it to take the
// answer: a client that stops half-way must not hold the pipe.
constexpr int32_t kCoordPipeTimeoutMs = 30000;
// ServeOne logs a request that takes longer. The time covers handling it and writing the answer,
// not reading the message.
constexpr int64_t kLongRequestMs = 10000;

// The names "nm_0" .. "nm_<count-1>" of a request.
std::vector<std::string> RequestArgNames(const TqelVariantTagBag& bag) {
  // A missing or negative count gives no names. Each name is in turn the bag field that holds the
  // argument's value, which is how KeysOf finds it.
  std::vector<std::string> names;
  const int32_t count = EventBagInt(bag, "count");
  for (int32_t i = 0; i < count; ++i) names.push_back(VarToText(bag.GetValue(EventNumbered("nm_", i))));
  return names;
}

// The order of the names decides the text, so callers pass them sorted; otherwise equal values
// would give different keys.
std::string KeysOf(const std::vector<std::string>& names, const TqelVariantTagBag& bag) {
  std::string keys;
  for (const std::string& name : names) keys += EventKeyItem(VarToText(bag.GetValue(name)));
  return keys;
}

}  // namespace

// The body is built first because its length has to go ahead of it. A bag of 300 bytes is sent as
// 304, beginning 2C 01 00 00.
void WriteEventMessage(TNamedPipeStream& pipe, const TqelVariantTagBag& bag) {
  TMemoryStream body;
  bag.SaveToStream(body);
  const std::string bytes = body.ToString();
  std::string message(4, '\0');
  StoreInt32(message.data(), static_cast<int32_t>(bytes.size()));
  message += bytes;
  pipe.WriteBuffer(message.data(), static_cast<int64_t>(message.size()));
  pipe.Flush();
}

void ReadEventMessage(TNamedPipeStream& pipe, TqelVariantTagBag& bag) {
  char size_bytes[4];
  pipe.ReadBuffer(size_bytes, 4);
  const int32_t size = LoadInt32(size_bytes);
  // Checked before the buffer is allocated, so a garbled length cannot ask for gigabytes; a
  // negative one fails the lower bound.
  if (size < 4 || size > kMaxEventMessage) throw EReadError("Event message of a wrong size");
  std::string bytes(static_cast<size_t>(size), '\0');
  pipe.ReadBuffer(bytes.data(), size);
  TMemoryStream body;
  body.WriteBuffer(bytes.data(), size);
  // Writing left the position at the end, where the bag would find nothing to load.
  body.SetPosition(0);
  bag.LoadFromStream(body);
}

TEventManagerCoordServer::TEventManagerCoordServer(std::string instance_name, bool serve,
                                                   TStoreFactory factory)
    : instance_name_(std::move(instance_name)), factory_(std::move(factory)) {
  if (!serve) return;
  try {
    auto pipe = std::make_unique<TNamedPipeServerStream>(PipeName(instance_name_),
                                                         TNamedPipeStream::TAccess::kDuplex);
    pipe->Open();
    pipe->SetTimeout(kCoordPipeTimeoutMs);
    // Kept only once it is open, so a failed start leaves no pipe and no thread, and the
    // destructor has nothing to stop.
    pipe_ = std::move(pipe);
  } catch (const std::exception& e) {
    WriteLog(0, std::string("Error opening the event coordination pipe:") + e.what(), "EVM");
    return;
  }
  // Started last, because Serve uses pipe_ without a check.
  thread_ = std::thread([this] { Serve(); });
}

TEventManagerCoordServer::~TEventManagerCoordServer() {
  // Set before the listen is cancelled, so that the woken loop ends instead of listening again.
  terminated_ = true;
  if (thread_.joinable()) {
    // The thread sees the stop now, not at the end of its listen.
    static_cast<TNamedPipeServerStream&>(*pipe_).CancelListen();
    thread_.join();
  }
}

// An error ends the exchange with one client, not the loop. Nothing may escape from here: an
// exception leaving a thread's function terminates the process.
void TEventManagerCoordServer::Serve() {
  auto& pipe = static_cast<TNamedPipeServerStream&>(*pipe_);
  while (!terminated_) {
    try {
      // Without a client the loop goes straight back to its stop check, past the disconnect below.
      if (!pipe.Listen(kCoordListenWaitMs)) continue;
      ServeOne();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("Unexpected error in TEventManagerCoordServerThread.Execute:") + e.what(),
               "EVM");
    }
    // Reached after an answer and after an error alike, so that the pipe is let go before the next
    // listen.
    try {
      pipe.Disconnect();
    } catch (const std::exception&) {
    }
  }
}

void TEventManagerCoordServer::ServeOne() {
  TqelVariantTagBag bag;
  ReadEventMessage(*pipe_, bag);
  platform::OutputDebugText("PROCESSING " + EventBagText(bag, "action"));
  // Taken before the request is handled, since the answer may have cleared the bag by the time the
  // log line needs it.
  const std::string name = EventBagText(bag, "name");
  const int64_t start = GetTimerTicks();
  HandleRequest(bag);
  WriteEventMessage(*pipe_, bag);
  if (ElapsedMilliseconds(start) > kLongRequestMs)
    WriteLog(0, "Long time ellapsed processing " + name, "EVM");
}

// Failures of a request become an "error" answer instead of leaving this method. Other fields of
// the request may still be in the bag then, so a client has to judge the answer by "action".
void TEventManagerCoordServer::HandleRequest(TqelVariantTagBag& bag, IqelDataPool* caller) {
  const std::string data_source = EventBagText(bag, "datasource");
  const std::string action = EventBagText(bag, "action");
  TEventStorePtr store;
  try {
    // Inside the try, so that a failed load is answered as an error too. A request such as a ping
    // may name no data source.
    if (!data_source.empty()) EnsureLoaded(data_source, caller);
    if (action == "get_event_names") {
      bag.SetValue("event_names", Variant(EventNames(data_source)));
      bag.SetValue("action", Variant(std::string("get_event_names_success")));
      bag.SetValue("names_version", Variant(GetNamesVersion()));
    } else if (action == "get_argkeys_by_fields") {
      // Read before MatchSignatures, which may clear the bag; has_events below still needs it.
      const std::string name = EventBagText(bag, "name");
      std::vector<std::pair<std::string, int32_t>> found;
      const bool complete = MatchSignatures(
          data_source, bag, [&](const std::string& keys, int32_t id) { found.emplace_back(keys, id); });
      // Two matching signatures give args_count 2 with keys_0, argskey_0, keys_1 and argskey_1.
      if (complete) {
        bag.SetValue("args_count", Variant(static_cast<int32_t>(found.size())));
        for (size_t n = 0; n < found.size(); ++n) {
          bag.SetValue(EventNumbered("keys_", static_cast<int32_t>(n)), Variant(found[n].first));
          bag.SetValue(EventNumbered("argskey_", static_cast<int32_t>(n)), Variant(found[n].second));
        }
      }
      // Set in both cases: a field request has lost its action with the rest of the bag.
      bag.SetValue("action", Variant(std::string(complete ? "get_argkeys_by_fields_success"
                                                          : "field_request")));
      bag.SetValue("has_events", Variant(HasEvent(data_source, name)));
    } else if (action == "get_by_fields") {
      const std::string name = EventBagText(bag, "name");
      const int32_t request_id = EventBagInt(bag, "transid");
      std::vector<std::pair<std::string, int32_t>> found;
      const bool complete = MatchSignatures(
          data_source, bag, [&](const std::string& keys, int32_t id) { found.emplace_back(keys, id); });
      if (complete) {
        // A store is opened only when a signature matched, so an event without any costs no
        // database work here.
        if (!found.empty()) {
          store = Store(data_source, caller);
          store->StartTransaction();
        }
        // A listener found through several signatures is listed once: rows with equal event data,
        // handler and return names under "CODE," and "CODE,NAME," give one entry.
        std::set<std::string> seen;
        int32_t count = 0;
        // Set ahead of the loop so that an answer without rows says 0 instead of lacking the
        // field.
        bag.SetValue("event_count", Variant(0));
        for (const auto& [keys, id] : found) {
          store->LoadEventsByKeys(request_id, keys, id, [&](const TEventListenerRow& row) {
            const std::string text = row.event_data + "|" + row.handler_guid + "|" + row.ret_names;
            if (!seen.insert(text).second) return;
            bag.SetValue(EventNumbered("ev_", count), Variant(row.event_data));
            bag.SetValue(EventNumbered("evh_", count), Variant(row.handler_guid));
            bag.SetValue(EventNumbered("rtn_", count), Variant(row.ret_names));
            bag.SetValue("AutoReset", Variant(row.auto_reset));
            // The count is raised after the row used it as its index: two rows are ev_0 and ev_1,
            // with event_count 2.
            bag.SetValue("event_count", Variant(++count));
          });
        }
      }
      bag.SetValue("action",
                   Variant(std::string(complete ? "get_by_fields_success" : "field_request")));
      bag.SetValue("has_events", Variant(HasEvent(data_source, name)));
    } else if (action == "register") {
      Register(data_source, bag, caller);
      bag.SetValue("action", Variant(std::string("register_success")));
    } else if (action == "unregister") {
      bag.SetValue("action", Variant(std::string("unregister_success")));
    } else if (action == "ping") {
      // The bag goes back as it came.
    } else {
      bag.SetValue("action", Variant(std::string("error")));
      bag.SetValue("error_msg", Variant(std::string("Action not implemented")));
    }
    // Set only by a get_by_fields that matched; Register ends its own transaction.
    if (store) store->Commit();
  } catch (const std::exception& e) {
    WriteLog(0, std::string("EVENT_MANAGER_ERROR:") + e.what(), "CRITICAL");
    if (store) {
      // A failing rollback is dropped so that the client gets the first error, the one that
      // explains the failure.
      try {
        store->Rollback();
      } catch (const std::exception&) {
      }
    }
    bag.SetValue("action", Variant(std::string("error")));
    bag.SetValue("error_msg", Variant(std::string(e.what())));
  }
}

// Unlike HandleRequest, this lets a failed load raise to the caller.
bool TEventManagerCoordServer::HasListeners(const std::string& data_source,
                                            const std::string& event_name, IqelDataPool* caller) {
  EnsureLoaded(data_source, caller);
  return HasEvent(data_source, event_name);
}

// For work that cannot go on without a store. EnsureLoaded asks the factory itself, because there
// a missing store is no error.
TEventStorePtr TEventManagerCoordServer::Store(const std::string& data_source, IqelDataPool* caller) const {
  TEventStorePtr store = factory_ ? factory_(data_source, caller) : nullptr;
  if (!store) throw EEventStoreError("No event store for the data source " + data_source);
  return store;
}

void TEventManagerCoordServer::EnsureLoaded(const std::string& data_source, IqelDataPool* caller) {
  {
    // The usual case, a source already loaded, needs only this shared lock.
    std::shared_lock seen(loaded_lock_);
    if (loaded_.count(data_source)) return;
  }
  // Read with no lock held (see the file's top): what several calls read at once is the
  // same, and a signature registered meanwhile is in the registry already.
  struct Stored {
    std::string event_name, signature;
    int32_t id;
  };
  // Rows are gathered here first because the callback runs during the database read, when the
  // registry may not be locked.
  std::vector<Stored> stored;
  // Without a store the source still counts as loaded, with nothing added, and is not tried again.
  // If the read raises, it stays unmarked and the next request reads it again.
  if (TEventStorePtr store = factory_ ? factory_(data_source, caller) : nullptr) {
    store->LoadArgNames([&](const std::string& event_name, const std::string& signature, int32_t id) {
      stored.push_back({event_name, signature, id});
    });
  }
  {
    std::unique_lock guard(registry_lock_);
    for (const Stored& row : stored) AddArgs(data_source, row.event_name, row.signature, row.id);
  }
  // Marked after the merge, so whoever sees the source as loaded also finds its signatures.
  std::unique_lock mark(loaded_lock_);
  // Of several calls that loaded the source at once, only the first to insert it raises the
  // version.
  if (loaded_.insert(data_source).second) ++version_;
}

// The stored text is split and sorted again, so a stored "NAME,CODE," is found as "CODE,NAME,",
// the form Register builds.
void TEventManagerCoordServer::AddArgs(const std::string& data_source, const std::string& event_name,
                                       const std::string& signature, int32_t id) {
  TSingleEventRegistry& event = registry_[data_source][event_name];
  if (event.event_name.empty()) event.event_name = event_name;
  std::vector<std::string> names = SortedEventArgNames(SplitEventSignature(signature));
  const std::string text = EventSignature(names);
  for (const std::string& name : names) event.arg_names.insert(name);
  // An id already known stays, so a load that ends late does not replace what Register put in. The
  // names are moved last, after the text and arg_names were taken from them.
  if (!event.signatures.count(text)) event.signatures[text] = {std::move(names), id};
}

// Hands back the keys text and the signature's id, storing the signature if it is new. The
// listener's own row is not written here.
void TEventManagerCoordServer::Register(const std::string& data_source, TqelVariantTagBag& bag,
                                        IqelDataPool* caller) {
  if (data_source.empty()) throw EEventStoreError("An event is registered in a data source");
  const std::string event_name = EventBagText(bag, "name");
  const std::vector<std::string> names = SortedEventArgNames(RequestArgNames(bag));
  const std::string signature = EventSignature(names);
  const std::string keys = KeysOf(names, bag);
  // Refused before anything is stored: a longer keys text could not be told apart from
  // another that begins the same way.
  if (keys.size() > kMaxEventKeysLength)
    throw EEventStoreError("Event argument values too long: their keys take " +
                           std::to_string(keys.size()) + " characters, at most " +
                           std::to_string(kMaxEventKeysLength) + " are stored");
  // Needs the lock alone even for a known signature, since it may add the event and its argument
  // names. From then on look-ups ask for those names, before the signature has its id.
  auto known_id = [&](int32_t& id) {
    std::unique_lock guard(registry_lock_);
    TEvents& events = registry_[data_source];
    auto found = events.find(event_name);
    if (found == events.end()) {
      found = events.emplace(event_name, TSingleEventRegistry{}).first;
      found->second.event_name = event_name;
      // Raised for a new event, not for a further signature of a known one.
      ++version_;
    }
    for (const std::string& name : names) found->second.arg_names.insert(name);
    const auto signature_found = found->second.signatures.find(signature);
    if (signature_found == found->second.signatures.end()) return false;
    id = signature_found->second.id;
    return true;
  };
  int32_t id = 0;
  if (!known_id(id)) {
    std::lock_guard guard(signature_lock_);
    // Asked again because another thread may have stored the signature during the wait. Of two
    // calls registering "CODE,NAME," at once, the second finds the first one's id and stores
    // nothing.
    if (!known_id(id)) {
      // The store commits a new signature apart from the caller's transaction.
      TEventStorePtr store = Store(data_source, caller);
      store->StartTransaction();
      try {
        id = store->SaveArgNames(event_name, signature);
        store->Commit();
      } catch (...) {
        try {
          store->Rollback();
        } catch (const std::exception&) {
        }
        // HandleRequest turns this into the error answer. The registry has no id for the signature
        // yet, so the next attempt stores it again.
        throw;
      }
      // Entered only after the commit, so other calls do not see an id that a rollback could take
      // back.
      std::unique_lock registry_guard(registry_lock_);
      registry_[data_source][event_name].signatures[signature] = {names, id};
    }
  }
  bag.SetValue("keys", Variant(keys));
  bag.SetValue("argskey", Variant(id));
}

// Copies what it needs under the shared lock and does the rest without it, so neither the bag work
// nor the callback holds up a registration.
bool TEventManagerCoordServer::MatchSignatures(
    const std::string& data_source, TqelVariantTagBag& bag,
    const std::function<void(const std::string&, int32_t)>& each) {
  const std::string event_name = EventBagText(bag, "name");
  std::vector<TEventNamedArg> signatures;
  std::vector<std::string> arg_names;
  {
    std::shared_lock guard(registry_lock_);
    const auto events = registry_.find(data_source);
    // An unknown source or event counts as complete with no match: the callback is not called and
    // the caller answers with zero entries.
    if (events == registry_.end()) return true;
    const auto event = events->second.find(event_name);
    if (event == events->second.end()) return true;
    for (const auto& [text, signature] : event->second.signatures) signatures.push_back(signature);
    arg_names.assign(event->second.arg_names.begin(), event->second.arg_names.end());
  }
  const std::vector<std::string> asked = RequestArgNames(bag);
  // The names must agree in number and each be known. With CODE and NAME registered, a request
  // with CODE alone fails on the count, and one with CODE and PRICE fails on PRICE.
  bool complete = asked.size() == arg_names.size();
  for (const std::string& name : asked) {
    bool known = false;
    for (const std::string& arg : arg_names) known = known || AnsiSameText(arg, name);
    complete = complete && known;
  }
  if (!complete) {
    // The whole request goes, its action and values included. For CODE and NAME the bag then holds
    // count 2, nm_0 CODE and nm_1 NAME.
    bag.Clear();
    bag.SetValue("count", Variant(static_cast<int32_t>(arg_names.size())));
    for (size_t i = 0; i < arg_names.size(); ++i)
      bag.SetValue(EventNumbered("nm_", static_cast<int32_t>(i)), Variant(arg_names[i]));
    return false;
  }
  // Each signature takes just its own names from the values. CODE 10 and NAME abc give "10|" for
  // "CODE," and "10|abc|" for "CODE,NAME,".
  for (const TEventNamedArg& signature : signatures) {
    const std::string keys = KeysOf(signature.names, bag);
    if (keys.size() <= kMaxEventKeysLength) each(keys, signature.id);  // longer is never stored
  }
  return true;
}

// Looks up with find, not with [], which would insert an entry under a lock meant for reading.
bool TEventManagerCoordServer::HasEvent(const std::string& data_source,
                                        const std::string& event_name) {
  std::shared_lock guard(registry_lock_);
  const auto events = registry_.find(data_source);
  return events != registry_.end() && events->second.count(event_name) > 0;
}

// One name per line in upper case, each ended by a line feed, the last one too; empty for an
// unknown source.
std::string TEventManagerCoordServer::EventNames(const std::string& data_source) {
  std::shared_lock guard(registry_lock_);
  std::string text;
  const auto events = registry_.find(data_source);
  if (events == registry_.end()) return text;
  for (const auto& [name, event] : events->second) text += AnsiUpperCase(event.event_name) + "\n";
  return text;
}

}  // namespace qel
