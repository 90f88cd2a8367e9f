// The broker's control target on the event channel ("TARVELL/QEL_SERVER/1.0"): the guard
// and other local tools pause, resume, stop and ask the status of a running master
// through it. Messages arrive on the channel's own thread; the answer goes into the
// first of the two in/out integers, and the second is not read.
#pragma once

#include <cstdint>
#include <functional>

namespace qel {

class TqelServer;

inline constexpr char kBrokerControlTarget[] = "TARVELL/QEL_SERVER/1.0";

enum BrokerControlMessage : int32_t {
  kControlPause = 20000,
  kControlResume = 20001,
  kControlStop = 20002,
  kControlStatus = 20003,
  kControlFlushChangeLog = 20005,
  kControlRefreshTrace = 20006,
};

// What the main block does around the server's own part of a message.
struct TBrokerControlHooks {
  std::function<void()> stop;                   // sets the stop flag (20002)
  std::function<void()> stop_counter_service;   // before a pause
  std::function<void()> start_counter_service;  // before a resume, when it is not running
  std::function<void(bool paused)> show_pause;  // tray check mark and icon
};

class TBrokerControl {
 public:
  TBrokerControl(TqelServer& server, TBrokerControlHooks hooks)
      : server_(server), hooks_(std::move(hooks)) {}

  // 20000 and 20001 answer the pause state before the message (1 paused); 20003 answers
  // the running requests in the high 16 bits and the connected clients in the low 16.
  // 20006 makes the next request of every data source read its trace settings again.
  // Other numbers are ignored.
  void Handle(int32_t message, int32_t& answer, int32_t& argument);

 private:
  TqelServer& server_;
  TBrokerControlHooks hooks_;
};

}  // namespace qel
