#include "server/broker_units.h"

#include <mutex>

#include "foundation/context_bridge.h"
#include "foundation/log_files.h"
#include "foundation/process_info_block.h"
#include "foundation/process_setup.h"
#include "foundation/server_settings.h"
#include "recordset/buffer_manager.h"
#include "server/data_pool_services.h"
#include "server/server_instance.h"

namespace qel {
namespace {

void StartUnits() {
  ContextBridge::Instance();
  LogFolder();
  ProcessBufferManager();
  TqelServerCfg::ReadServerSettings();
  if (DataPoolAvailable())
    DataPoolServices().Start();
  else
    WriteLog(0, "SERVICE_NOT_AVAILABLE DATA_POOL (running without data sources)");
  MaskFPUExceptions();
  InstanceName();
  QueueLogFolder();
  ContextBridge::Instance().SetInServerEnv(true);
  TProcessInfoBlock::Current();
}

}  // namespace

void StartBrokerUnits() {
  static std::once_flag once;
  std::call_once(once, &StartUnits);
}

}  // namespace qel
