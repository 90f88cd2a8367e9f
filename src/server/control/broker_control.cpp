/*
 * Turns numbered control messages into calls on the server and the main block's hooks. An empty
 * hook is skipped.
 */
#include "server/control/broker_control.h"

#include "server/seams/data_pool_services.h"
#include "server/server.h"

namespace qel {
namespace {

void Call(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

void TBrokerControl::Handle(int32_t message, int32_t& answer, int32_t& /*argument*/) {
  switch (message) {
    case kControlPause:
    case kControlResume: {
      const bool pause = message == kControlPause;
      // Read before SetPaused, since the answer is the earlier state.
      answer = server_.Paused() ? 1 : 0;
      Call(pause ? hooks_.stop_counter_service : hooks_.start_counter_service);
      server_.SetPaused(pause);
      if (hooks_.show_pause) hooks_.show_pause(server_.Paused());
      break;
    }
    case kControlStop:
      Call(hooks_.stop);
      break;
    case kControlStatus: {
      // Each count is cut to 16 bits so neither spills into the other: 3 running and 17 clients
      // give 3 * 65536 + 17 = 196625, while 65536 clients would read as 0.
      const auto running = static_cast<uint32_t>(server_.RunningCount()) & 0xFFFF;
      const auto clients = static_cast<uint32_t>(server_.ClientCount()) & 0xFFFF;
      answer = static_cast<int32_t>((running << 16) | clients);
      break;
    }
    case kControlFlushChangeLog:
      DataPoolServices().FlushChangeLogs();
      break;
    case kControlRefreshTrace:
      server_.ResetTraceSettings({});
      break;
    default:
      break;
  }
}

}  // namespace qel
