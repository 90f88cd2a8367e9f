// Pause, resume and worker recycling around a schema evolution.
#include "server/control/evolve_watcher.h"

#include "foundation/log_files.h"
#include "server/control/broker_control.h"
#include "server/control/control_channel.h"
#include "server/server.h"
#include "wire/ip_event.h"

namespace qel {

TqelEvolveWatcher::TqelEvolveWatcher(TqelServer& server, TMasterNotice notice)
    : server_(server), notice_(std::move(notice)) {
  if (!notice_) {
    notice_ = [](int32_t message) {
      TIPEvent channel(ControlChannelSuffix());  // the master's control target's channel
      int32_t argument = 0;
      int32_t answer = 0;
      channel.SendMessage(kBrokerControlTarget, message, argument, answer);
    };
  }
  DataPoolServices().AddEvolveListener(this);
}

TqelEvolveWatcher::~TqelEvolveWatcher() {
  try {
    DataPoolServices().RemoveEvolveListener(this);
  } catch (...) {
  }
}

void TqelEvolveWatcher::TellMaster(int32_t message) {
  if (!server_.IsWorker()) return;
  try {
    notice_(message);
  } catch (const std::exception& e) {
    // The evolution goes on: the master's requests may meet the changing schema.
    WriteLog(0, std::string("EVOLVE_MASTER_NOT_TOLD:") + e.what(), "FAULTS");
  }
}

void TqelEvolveWatcher::BeforeEvolve(const std::string& alias, bool full) {
  if (!full) return;
  WriteLog(1, "EVOLVE_PAUSING_SERVER:" + alias);
  {
    std::lock_guard guard(lock_);
    ++pauses_;
  }
  TellMaster(kControlPause);
  server_.SetPaused(true);
}

void TqelEvolveWatcher::AfterEvolve(const std::string& alias) {
  bool resume = false;
  {
    std::lock_guard guard(lock_);
    if (pauses_ > 0) resume = --pauses_ == 0;
  }
  if (resume) {
    server_.SetPaused(false);
    TellMaster(kControlResume);
  }
  server_.RecycleIdleWorkers(0);
  // A table of trace settings may have come or changed with the schema.
  server_.ResetTraceSettings(alias);
  WriteLog(1, "EVOLVE_SERVER_RESUMED:" + alias);
}

}  // namespace qel
