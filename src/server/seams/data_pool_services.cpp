/*
 * Keeps the process's one data pool implementation in a single slot and hands out a do-nothing
 * fallback while that slot is empty, so callers get a usable reference either way.
 */
#include "server/seams/data_pool_services.h"

#include "server/seams/null_data_pool.h"

namespace qel {
namespace {

class TNoDataPool final : public TDataPoolServices {
 public:
  void Start() override {}
  ComPtr<IqelDataPool> CreateDataPool(TqelCaller*, TqelRVersioner*, int32_t) override {
    return TqelNullDataPool::Create();
  }
  void SetIsWorkerProcess(bool) override {}
  void SetCleanupOnFirstConnection(bool) override {}
  void FlushDataPools(bool) override {}
  void CloseAllPooledConnections() override {}
  void ReopenChangeLogFiles() override {}
  void FlushChangeLogs() override {}
  void CloseChangeLogFiles() override {}
  void AddEvolveListener(INotifyDataPoolEvolve*) override {}
  void RemoveEvolveListener(INotifyDataPoolEvolve*) override {}
};

// Registered once at start, before other threads run; read-only afterwards.
std::unique_ptr<TDataPoolServices>& Registered() {
  // Built on first use, so a registration made while other units' statics are still being
  // constructed finds the slot ready.
  static std::unique_ptr<TDataPoolServices> services;
  return services;
}

}  // namespace

// Registering this result makes DataPoolAvailable answer true, whereas the fallback in
// DataPoolServices leaves it false.
std::unique_ptr<TDataPoolServices> MakeNullDataPoolServices() {
  return std::make_unique<TNoDataPool>();
}

void RegisterDataPoolServices(std::unique_ptr<TDataPoolServices> services) {
  Registered() = std::move(services);
}

bool DataPoolAvailable() {
  return Registered() != nullptr;
}

TDataPoolServices& DataPoolServices() {
  static TNoDataPool none;
  return Registered() ? *Registered() : none;
}

}  // namespace qel
