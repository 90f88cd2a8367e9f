// What the server core needs of the database subsystem's data pool, declared here so
// that the server can call it before that subsystem exists in a build: the data pool
// registers its implementation when the program starts (before the server is made).
// Without one, every operation below does nothing, CreateDataPool raises, and the broker
// runs without data sources.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "foundation/com.h"
#include "foundation/exception.h"
#include "recordset/server_objects.h"
#include "server/events/event_store.h"

namespace qel {

class TNsuRangeStore;
class TqelCaller;
class TqelRVersioner;

// Told by the data pool around the evolution of a database schema, on the evolving thread:
// BeforeEvolve only before a full evolution (full is then true), AfterEvolve after every
// kind, also when the evolution failed.
class INotifyDataPoolEvolve {
 public:
  virtual void BeforeEvolve(const std::string& alias, bool full) = 0;
  virtual void AfterEvolve(const std::string& alias) = 0;

 protected:
  ~INotifyDataPoolEvolve() = default;
};

class TDataPoolServices {
 public:
  virtual ~TDataPoolServices() = default;

  // The process-wide globals of the data pool and its connection releaser thread, made
  // once while the program's units start.
  virtual void Start() = 0;
  // A new per-request pool; the caller (the command's hook for nested calls, handed to
  // every data command) and the versioner may be absent, the option is the request intent
  // (0 for internal users).
  virtual ComPtr<IqelDataPool> CreateDataPool(TqelCaller* caller, TqelRVersioner* versioner,
                                              int32_t intent) = 0;
  // Whether the last transaction of a pool of CreateDataPool wrote, or may have, by any
  // road (asked after it ended). A pool without data sources writes nothing.
  virtual bool PoolWrote(IqelDataPool* pool) {
    (void)pool;
    return false;
  }

  // Set in a worker process: the back ends then leave leftover temporary objects alone.
  virtual void SetIsWorkerProcess(bool worker) = 0;
  // Whether the first connection of each alias cleans up temporary objects (the master).
  virtual void SetCleanupOnFirstConnection(bool cleanup) = 0;
  // True marks every pooled connection for cleaning before its next use, false closes
  // them all; both clear the SQL translation cache.
  virtual void FlushDataPools(bool mark_for_cleaning) = 0;
  // Stops the releaser and frees every pooled connection; once, at exit.
  virtual void CloseAllPooledConnections() = 0;

  // The change log: closed and reopened when the server pauses, moved to the
  // in-process folder on request, closed when the last server goes.
  virtual void ReopenChangeLogFiles() = 0;
  virtual void FlushChangeLogs() = 0;
  virtual void CloseChangeLogFiles() = 0;

  virtual void AddEvolveListener(INotifyDataPoolEvolve* listener) = 0;
  virtual void RemoveEvolveListener(INotifyDataPoolEvolve* listener) = 0;
  // The field-type code of a type letter through the data pool's hook; 0 without one.
  virtual int32_t MapFieldType(char letter, int32_t size, int32_t decimals) {
    (void)letter;
    (void)size;
    (void)decimals;
    return 0;
  }

  // Whether a client may name the alias as the data source of its call: one of the
  // configured data sources. Without a data pool nothing is ever opened, so any may.
  virtual bool IsKnownDataSource(const std::string& alias) {
    (void)alias;
    return true;
  }
  // Whether the failure says that a database could not be reached (its server down or
  // restarting, the link cut), whichever back end raised it.
  virtual bool IsConnectionLost(const std::exception& failure) {
    (void)failure;
    return false;
  }
  // Whether the failure is a database refusing a statement itself (see db_errors.h): no
  // value it carries, no lost connection, no cancelled request.
  virtual bool IsStatementError(const std::exception& failure) {
    (void)failure;
    return false;
  }
  // For a database refusing a value the client gave (a check, a key, a text too long for
  // its column): what the client is told (see failure_class.h); empty for any other
  // failure.
  virtual std::string ValueRefusedText(const std::exception& failure) {
    (void)failure;
    return {};
  }
  // Where the counter service reserves its number ranges; none without data sources.
  virtual std::shared_ptr<TNsuRangeStore> CreateNsuRangeStore() { return nullptr; }
  // The event store of a data source, over the pool of a running request or, without one,
  // over a pool of its own; none without data sources.
  virtual TEventStorePtr CreateEventStore(const std::string& data_source, IqelDataPool* pool) {
    (void)data_source;
    (void)pool;
    return nullptr;
  }
};

// Installs the data pool of the process (replacing any earlier one).
void RegisterDataPoolServices(std::unique_ptr<TDataPoolServices> services);
// Services whose pools hold no connection (every call answers without data): what runs
// when nothing is registered, for a process that registers them on purpose.
std::unique_ptr<TDataPoolServices> MakeNullDataPoolServices();
// Whether a data pool was registered.
bool DataPoolAvailable();
// The registered data pool, or one without data sources (its pools run transactions over
// nothing and refuse every data-source operation: TqelNullDataPool).
TDataPoolServices& DataPoolServices();

}  // namespace qel
