// The event store of one data source: the listeners and argument signatures of the event
// system in the tables "qelsys_event" and "qelsys_event_args" of that database, made when
// missing. Statements run as data commands of a data context: the store's own (made
// here, with its own transactions) or a running request's (borrowed; the request owns
// its transaction).
//
// A unique index over signature, keys, handler and event data keeps every listener to one
// row, also when two broker processes register the same listener at once; the loser of
// such a race finds the winner's row and stores nothing.
#pragma once

#include <string>

#include "foundation/com.h"
#include "recordset/server_objects.h"
#include "server/events/event_store.h"

namespace qel {

class TqelCustomDataPool;

class TqelEventSerializationProvider final : public IEventSerializationProvider {
 public:
  // Without a pool the store makes its own (default alias: the data source) and owns it.
  TqelEventSerializationProvider(std::string data_source, IqelDataPool* pool);
  ~TqelEventSerializationProvider() override;

  void LoadDueEvents(int32_t request_id, const Variant& due_time,
                     const TRowCallback& callback) override;
  void LoadEventsByKeys(int32_t request_id, const std::string& keys, int32_t args_key,
                        const TRowCallback& callback) override;
  void SaveEvent(int32_t request_id, int32_t args_key, bool auto_reset, const Variant& due_date,
                 const std::string& ret_names, const std::string& event_data,
                 const std::string& handler_guid, const std::string& keys) override;
  void DeleteHandler(int32_t request_id, const std::string& handler_guid,
                     const std::string& event_data) override;
  void DeleteAutoResetByKeys(int32_t request_id, int32_t args_key,
                             const std::string& keys) override;
  void DeleteDueAutoReset(const Variant& due_time) override;
  int32_t SaveArgNames(const std::string& event_name, const std::string& signature) override;
  void LoadArgNames(const TArgsCallback& callback) override;
  std::string GetDataSource() const override { return data_source_; }
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;

  bool OwnsPool() const { return owns_pool_; }

 private:
  TqelCustomDataPool& Pool();
  void EnsureTables();

  bool owns_pool_;
  ComPtr<IqelDataPool> pool_;
  std::string data_source_;
};

}  // namespace qel
