/*
 * Connects the server's seams to the database code: one object forwards data-pool requests to the
 * functions and classes of this namespace, and one engine runs script methods as data commands.
 * RegisterDataPool hands both over, the services as a ready object and the engine as a maker
 * function that takes the call's data context. An engine makes its command at the first Execute,
 * uses it again for later runs and answers for result and row count from it. When the engine goes,
 * a command whose last run raised nothing may be parked for reuse.
 */
#include "datapool/data_pool_registration.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "datapool/custom_data.h"
#include "datapool/data_pool.h"
#include "datapool/database_evolution.h"
#include "datapool/event_store.h"
#include "datapool/nsu_range_store.h"
#include "db/change_log_files.h"
#include "db/db_errors.h"
#include "db/factory_pool.h"
#include "foundation/log_files.h"
#include "script/table_fields.h"

namespace qel {
namespace {

class TqelDataPoolServices final : public TDataPoolServices {
 public:
  void Start() override {
    TqelFactoryPool::Instance();  // starts the releaser
    DefaultChangeLogging();
  }
  // Binding the field-type hook stores the same function pointer each time, so doing it again for
  // every context is harmless.
  ComPtr<IqelDataPool> CreateDataPool(TqelCaller* caller, TqelRVersioner* versioner,
                                      int32_t intent) override {
    BindFieldTypeHook();
    return TqelDataPool::Create(caller, versioner, intent);
  }
  // A null pool also fails the cast and so counts as one that wrote.
  bool PoolWrote(IqelDataPool* pool) override {
    // A pool of another making cannot tell: taken for one that wrote.
    const auto* own = dynamic_cast<const TqelCustomDataPool*>(pool);
    return own == nullptr || own->Wrote();
  }
  // The qel:: prefix here and in the forwards below is needed: inside the class the bare name
  // finds the method itself, which would then call itself without end.
  void SetIsWorkerProcess(bool worker) override { qel::SetIsWorkerProcess(worker); }
  void SetCleanupOnFirstConnection(bool cleanup) override {
    qel::SetCleanupOnFirstConnection(cleanup);
  }
  void FlushDataPools(bool mark_for_cleaning) override {
    BindFieldTypeHook();
    qel::FlushDataPools(mark_for_cleaning);
  }
  void CloseAllPooledConnections() override { qel::CloseAllPooledConnections(); }
  bool IsKnownDataSource(const std::string& alias) override {
    return qel::IsKnownDataSource(alias);
  }
  bool IsConnectionLost(const std::exception& failure) override {
    return IsConnectionLostError(failure);
  }
  bool IsStatementError(const std::exception& failure) override {
    return qel::IsStatementError(failure);
  }
  // An empty text tells the caller that the failure was not a refused value.
  std::string ValueRefusedText(const std::exception& failure) override {
    return IsValueRefused(failure) ? ValueRefusedMessage(failure) : std::string();
  }
  void ReopenChangeLogFiles() override { qel::ReopenChangeLogFiles(); }
  void FlushChangeLogs() override { qel::FlushChangeLogs(); }
  void CloseChangeLogFiles() override { qel::CloseChangeLogFiles(); }
  std::shared_ptr<TNsuRangeStore> CreateNsuRangeStore() override {
    return std::make_shared<TqelNsuRangeStore>();
  }
  // With a null pool the store makes a data context of its own and runs its own transactions; with
  // a pool it works inside the caller's.
  TEventStorePtr CreateEventStore(const std::string& data_source, IqelDataPool* pool) override {
    return std::make_shared<TqelEventSerializationProvider>(data_source, pool);
  }
  // The registry keeps the bare pointer, so a listener must be removed before it is destroyed; one
  // added twice is told twice.
  void AddEvolveListener(INotifyDataPoolEvolve* listener) override {
    qel::AddEvolveListener(listener);
  }
  // Takes out every entry of this listener, so one call undoes several additions.
  void RemoveEvolveListener(INotifyDataPoolEvolve* listener) override {
    qel::RemoveEvolveListener(listener);
  }
  int32_t MapFieldType(char letter, int32_t size, int32_t decimals) override {
    return qel::MapFieldType(letter, size, decimals);
  }
};

// A script method's text, run by one data command of the call's context. The command of
// a call that ended cleanly waits with its connection for the next call of the same text,
// its statements parsed and expanded.
class TqelScriptMethodEngine final : public TqelScriptEngine {
 public:
  explicit TqelScriptMethodEngine(IqelDataPool* pool) : pool_(pool) {}
  ~TqelScriptMethodEngine() override {
    // The cast gives null for an engine that never ran and for a command of another class; neither
    // is parked.
    auto* data = dynamic_cast<TqelCustomData*>(command_.Get());
    if (data == nullptr || !last_run_ended_) return;
    // Kept only while nothing else holds the command (a reader of its rows, a reference).
    data->AddRef();
    // Release returns the count that is left, so the AddRef and Release pair reads it without
    // changing it: 1 means that command_ is the only holder.
    const bool alone = data->Release() == 1;
    try {
      // An exception that left a destructor would end the process, so a failure to park is only
      // logged.
      if (alone && data->Park()) command_.Reset();
    } catch (const std::exception& e) {
      WriteLog(-1, std::string("ERROR_QELDATA_KEEP:") + e.what());
    }
  }

  std::string CurrentTable() override { return current_table_; }
  void SetCurrentTable(const std::string& table) override { current_table_ = table; }

  void Execute(const std::string& text) override {
    // Later runs of this engine go through the same command, so NewScriptData sees only the text
    // of the first one.
    if (!command_) {
      if (auto* pool = dynamic_cast<TqelCustomDataPool*>(pool_.Get())) {
        ComPtr<TqelCustomData> data = pool->NewScriptData(text);
        command_ = ComPtr<IqelCommand>(static_cast<IqelCommand*>(data.Get()));
      } else {
        ComPtr<IqelData> data;
        pool_->CreateData("", data.Receive());
        command_ = QueryAs<IqelCommand>(data.Get(), IID_IqelCommand);
      }
      if (!command_) throw Exception("The data pool made no data command");
    }
    // Set before each run, because the current table may have changed since the last one.
    if (auto target = QueryAs<IqelMaterializeToTable>(command_.Get(), IID_IqelMaterializeToTable))
      target->SetMaterializeTable(current_table_.c_str());
    // Cleared first, so that a run that raises leaves it false and the destructor does not park
    // the command.
    last_run_ended_ = false;
    command_->Execute(text.c_str());
    last_run_ended_ = true;
  }

  bool Materialized() override {
    const auto target = QueryAs<IqelMaterializeToTable>(command_.Get(), IID_IqelMaterializeToTable);
    return target && target->GetMaterialized();
  }

  // The command itself, on the first row its run left it at.
  ComPtr<IqelData> Result() override { return ComPtr<IqelData>(command_.Get()); }

  // The rows the command's result served since its last run.
  int32_t RowCount() override {
    // Before the first Execute the command is null, the cast gives null and the count is 0.
    const auto* data = dynamic_cast<const TqelCustomData*>(command_.Get());
    return data != nullptr ? data->RowsServed() : 0;
  }

 private:
  // Declared before command_, so it is destroyed after it: the context outlives the engine's hold
  // on its command.
  ComPtr<IqelDataPool> pool_;
  ComPtr<IqelCommand> command_;
  std::string current_table_;
  bool last_run_ended_ = false;  // the last run raised nothing
};

}  // namespace

std::unique_ptr<TDataPoolServices> MakeDataPoolServices() {
  return std::make_unique<TqelDataPoolServices>();
}

std::unique_ptr<TqelScriptEngine> MakeScriptMethodEngine(IqelDataPool* pool) {
  return std::make_unique<TqelScriptMethodEngine>(pool);
}

void RegisterDataPool() {
  // The cache lives on this side of the seam; the hook lets its clearing be called from the other.
  SetSqlTranslationCacheClear([] { ClearSqlTranslationCache(); });
  RegisterDataPoolServices(MakeDataPoolServices());
  RegisterScriptEngine(&MakeScriptMethodEngine);
}

}  // namespace qel
