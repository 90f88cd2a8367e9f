/*
 * Runs the process-wide set-up at most once to completion, however many threads ask for it.
 * StartBrokerUnits passes StartUnits through a once flag: callers that arrive during the first run
 * wait for it to end, so none goes on with half the set-up done.
 */
#include "server/broker_units.h"

#include <mutex>

#include "foundation/context_bridge.h"
#include "foundation/log_files.h"
#include "foundation/macro_caption.h"
#include "foundation/process_info_block.h"
#include "foundation/process_setup.h"
#include "foundation/server_settings.h"
#include "stream/buffer_manager.h"
#include "recordset/symbol_def.h"
#include "platform/command_line.h"
#include "server/seams/data_pool_services.h"
#include "server/methods/method_invoker.h"
#include "server/server_instance.h"

namespace qel {
namespace {

// Captions of contract fields and parameters read through the caption dictionary.
std::string DictionaryCaption(std::string_view text) {
  std::string caption;
  TQelMacroCaption::GetCaption(text, CaptionMode::kIdentifier, caption);
  return caption;
}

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
  // A JavaScript debugger, or single-process mode, wants the bridge made now.
  const std::vector<std::string>& arguments = platform::CommandLine::Arguments();
  // The first argument is the program and is left out. An empty list is passed on as it is, since
  // begin() + 1 would lie past its end.
  StartMethodInvoker(arguments.empty() ? arguments
                                       : std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  InstanceName();
  QueueLogFolder();
  ContextBridge::Instance().SetInServerEnv(true);
  TProcessInfoBlock::Current();
  SetCaptionRender(&DictionaryCaption);
}

}  // namespace

void StartBrokerUnits() {
  static std::once_flag once;
  // Should StartUnits throw, the flag stays unset and the next call runs the set-up again from its
  // first step.
  std::call_once(once, &StartUnits);
}

}  // namespace qel
