// The registry of events of one broker installation and the server that answers event
// requests. It lives in the master: the master's own event manager calls HandleRequest
// directly, and workers send their requests over the pipe named by the instance name and
// "QEL_EVENT_SERVER", which a thread of this object serves one client at a time.
//
// The registry knows, per data source and event, the argument signatures that listeners
// were registered with and their ids in the data source's store. A data source's stored
// signatures are loaded the first time a request names it, whichever data source it is,
// so listeners of every data source fire again after a restart. Requests of the master's
// threads and of the pipe may run at once: the registry has its own lock, held only while
// it is read or changed, never across database work.
//
// A request of a running call reads the store over the call's own data context (its
// connection): a call that holds a pooled connection never waits for a second one of the
// same pool, which calls holding the others could keep from it for good. Only a request
// without a call (over the pipe) uses a context of the store's own, and it waits for its
// connection holding no lock that a call needs. Loads are not serialised: calls that find
// a data source unloaded at once each read it, and their results merge.
//
// Pipe messages: int32 length (little-endian), then one variant tag bag in its stream form
// (recordset/variant_tag_bag.h), each way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi_case.h"
#include "recordset/server_objects.h"
#include "recordset/variant_tag_bag.h"
#include "server/events/event_store.h"

namespace qel {

class TNamedPipeStream;

// Names of data sources, events and arguments compare without case.
struct TEventNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return AnsiCompareText(a, b) < 0;
  }
};

// The largest message either side reads from the pipe.
inline constexpr int32_t kMaxEventMessage = 16 * 1024 * 1024;

// Writes one framed bag; reads one (raises on a short, oversized or malformed message).
void WriteEventMessage(TNamedPipeStream& pipe, const TqelVariantTagBag& bag);
void ReadEventMessage(TNamedPipeStream& pipe, TqelVariantTagBag& bag);

class TEventManagerCoordServer {
 public:
  // A store of the data source over the calling request's data pool, or with a data pool
  // of its own when `pool` is null; null when there is none.
  using TStoreFactory = std::function<TEventStorePtr(const std::string& data_source, IqelDataPool* pool)>;

  // When serving, opens the pipe and starts its thread (a pipe that cannot be opened is
  // logged; the master's own requests are still answered).
  TEventManagerCoordServer(std::string instance_name, bool serve, TStoreFactory factory);
  ~TEventManagerCoordServer();
  TEventManagerCoordServer(const TEventManagerCoordServer&) = delete;
  TEventManagerCoordServer& operator=(const TEventManagerCoordServer&) = delete;

  static std::string PipeName(const std::string& instance_name) {
    return instance_name + "QEL_EVENT_SERVER";
  }
  const std::string& InstanceName() const { return instance_name_; }
  // "0" while the pipe thread runs, empty otherwise.
  std::string GetThreadIdText() const { return thread_.joinable() ? "0" : ""; }

  // Answers one request in the same bag (an "error" answer for any failure). `caller` is
  // the data pool of the call that asks, null for a request without one.
  void HandleRequest(TqelVariantTagBag& bag, IqelDataPool* caller = nullptr);
  // Whether the event has registered signatures in the data source (loaded first when it
  // was never named, over the caller's data pool when there is one).
  bool HasListeners(const std::string& data_source, const std::string& event_name,
                    IqelDataPool* caller = nullptr);
  // Grows with every data source loaded and every event registered. It starts at 1, so
  // that requests ask for listeners before any data source was loaded.
  int32_t GetNamesVersion() const { return version_.load(); }

 private:
  struct TEventNamedArg {
    std::vector<std::string> names;  // sorted
    int32_t id = 0;
  };
  struct TSingleEventRegistry {
    std::string event_name;                          // as first registered
    std::map<std::string, TEventNamedArg> signatures;  // signature text -> its names and id
    std::set<std::string, TEventNameLess> arg_names;  // every name of every signature
  };
  using TEvents = std::map<std::string, TSingleEventRegistry, TEventNameLess>;

  void EnsureLoaded(const std::string& data_source, IqelDataPool* caller);
  TEventStorePtr Store(const std::string& data_source, IqelDataPool* caller) const;
  // Under the registry's lock.
  void AddArgs(const std::string& data_source, const std::string& event_name,
               const std::string& signature, int32_t id);
  void Register(const std::string& data_source, TqelVariantTagBag& bag, IqelDataPool* caller);
  // For every signature that the request's values complete: its keys text and id. False
  // (with the bag turned into a field request) when the request lacks argument names.
  bool MatchSignatures(const std::string& data_source, TqelVariantTagBag& bag,
                       const std::function<void(const std::string&, int32_t)>& each);
  bool HasEvent(const std::string& data_source, const std::string& event_name);
  std::string EventNames(const std::string& data_source);
  void Serve();
  void ServeOne();

  const std::string instance_name_;
  const TStoreFactory factory_;

  // Shared by the look-ups of every request, taken alone only to change the registry.
  mutable std::shared_mutex registry_lock_;
  std::map<std::string, TEvents, TEventNameLess> registry_;  // data source -> events
  std::atomic<int32_t> version_{1};

  mutable std::shared_mutex loaded_lock_;
  std::set<std::string, TEventNameLess> loaded_;
  // One new signature stored at a time; its holder stores on a connection outside the
  // pool, so it never waits for one that a waiting call holds.
  std::mutex signature_lock_;

  std::unique_ptr<TNamedPipeStream> pipe_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace qel
