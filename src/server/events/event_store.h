// What the event system keeps in a data source: the listeners (table "qelsys_event") and
// the argument signatures of the events (table "qelsys_event_args"). The database
// subsystem implements it (datapool/event_store.h) and hands stores out through the data
// pool services; the coordination server, the event manager and the controller only see
// this interface.
//
// A listener's keys text (see event_keys.h) is stored cut into five 150-character
// columns; a keys text longer than the five together is refused, never cut, so that two
// listeners can never be told apart only by what was cut off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/exception.h"
#include "foundation/variant.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EEventStoreError, Exception);

// The longest event data and return-names texts a listener row holds.
inline constexpr size_t kMaxEventDataLength = 250;
inline constexpr size_t kMaxEventRetNamesLength = 250;

// One stored listener as the store reads it back.
struct TEventListenerRow {
  std::string handler_guid;
  std::string event_data;
  std::string ret_names;  // each return name followed by ","
  bool auto_reset = false;
};

class IEventSerializationProvider {
 public:
  using TRowCallback = std::function<void(const TEventListenerRow&)>;
  // Event name, signature text, argument-key id of one stored signature.
  using TArgsCallback =
      std::function<void(const std::string&, const std::string&, int32_t)>;

  virtual ~IEventSerializationProvider() = default;

  // Listeners whose due date has come (due time: a date-time Variant).
  virtual void LoadDueEvents(int32_t request_id, const Variant& due_time,
                             const TRowCallback& callback) = 0;
  // Listeners of one signature with these keys; none for a keys text too long to store.
  virtual void LoadEventsByKeys(int32_t request_id, const std::string& keys, int32_t args_key,
                                const TRowCallback& callback) = 0;
  // Stores a listener unless the same one (signature, keys, handler, event data) is
  // there; a listener is never stored twice, also when two processes save it at once.
  // Raises EEventStoreError for a keys text too long to store.
  virtual void SaveEvent(int32_t request_id, int32_t args_key, bool auto_reset,
                         const Variant& due_date, const std::string& ret_names,
                         const std::string& event_data, const std::string& handler_guid,
                         const std::string& keys) = 0;
  virtual void DeleteHandler(int32_t request_id, const std::string& handler_guid,
                             const std::string& event_data) = 0;
  virtual void DeleteAutoResetByKeys(int32_t request_id, int32_t args_key,
                                     const std::string& keys) = 0;
  virtual void DeleteDueAutoReset(const Variant& due_time) = 0;
  // Stores a signature (event name upper-cased) and answers its new id.
  virtual int32_t SaveArgNames(const std::string& event_name, const std::string& signature) = 0;
  // Every stored signature of the data source.
  virtual void LoadArgNames(const TArgsCallback& callback) = 0;
  virtual std::string GetDataSource() const = 0;
  // Only a store that owns its data pool runs its own transaction; one over a borrowed
  // pool (a running request's) leaves the transaction to the pool's owner.
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
};

using TEventStorePtr = std::shared_ptr<IEventSerializationProvider>;

}  // namespace qel
