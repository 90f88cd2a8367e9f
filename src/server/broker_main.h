// The main block of qelbroker. The same program runs as the master (one per port, held by
// the instance mutex) and as a worker started by the master with -WORKER. The master
// starts the server and the services around it, runs the main thread's message loop
// until it is told to stop (WM_QUIT, SIGTERM, SIGINT, the control channel's stop) and
// then frees everything in a fixed order, restarting itself when asked (SIGUSR1, or the
// tray's restart command). A worker spends its life inside TqelServer::Start serving its
// master's pipe and then shuts down the same way.
//
// The instance mutex wait (30000 ms) can be shortened through the environment variable
// QEL_INSTANCE_MUTEX_WAIT_MS (milliseconds), for tests and scripts that probe a port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/broker_command_line.h"

namespace qel {

namespace platform {
class MessageLoop;
class NamedMutex;
}  // namespace platform

class TqelServer;
class THttpGateway;
class TBrokerControl;
class TBrokerControlChannel;
class TBrokerTray;
class TqelNsuServer;
class TMasterWatch;
class TqelLocatorServer;

class TBrokerMain {
 public:
  static constexpr uint32_t kInstanceMutexWait = 30000;
  static constexpr uint32_t kMessengerMutexWait = 50;
  static constexpr int kExitOk = 0;
  static constexpr int kExitAnotherInstance = 1;
  static constexpr int kExitBadSettings = 2;
  // The most the end of the program may take, from the stop request to the exit: a
  // part that hangs (a database that does not answer a detach) leaves the rest to the
  // engine's recovery rather than keep the process.
  static constexpr uint32_t kShutdownLimit = 20000;
  // Of that, what the database client library's own shutdown may take at the very end.
  static constexpr uint32_t kLibraryShutdownWait = 5000;
  static constexpr int kExitForced = 3;
  // The master could not open a port its settings ask for (the listener's, or the HTTP
  // gateway's plain or secure port: taken, "Address already in use"), or its HTTP gateway
  // could not start: it stops what it had started and ends, so that whoever started it
  // (the guard) can tell and start it again.
  static constexpr int kExitNoListener = 4;

  // arguments[0] is the program.
  explicit TBrokerMain(std::vector<std::string> arguments);
  ~TBrokerMain();
  TBrokerMain(const TBrokerMain&) = delete;
  TBrokerMain& operator=(const TBrokerMain&) = delete;

  // Runs the program to its end and answers the exit code. The caller ends the process
  // with it at once, without the static finalizers: threads the shutdown left behind
  // may still run.
  int Run();

  // The instance mutex wait: QEL_INSTANCE_MUTEX_WAIT_MS when it holds a number, else 30000.
  static uint32_t InstanceMutexWait();
  // "QEL_BROKER_PROCESS_MUTEX" and the port.
  static std::string InstanceMutexName(int32_t port);
  static std::string MessengerMutexName(int32_t port);

 private:
  // False when the program is to end at once (exit_code_ tells how).
  bool StartUp();
  // False (logged, on stderr, exit code kExitBadSettings) when the counter settings
  // cannot be served.
  bool CheckCounterSettings();
  bool TakeInstanceMutex();
  void StartMasterServices();
  void StartMessenger();
  // The counter service runs in the master; a pause frees it and a resume makes it again.
  void StartLocator();
  void StartCounterService();
  void StopCounterService();
  // False when the server could not start (logged).
  bool StartServer();
  // False when the settings ask for the HTTP gateway and it could not open its ports
  // (logged, on stderr); the gateway answers once the server has started.
  bool OpenHttpGateway();
  void RunMessageLoop();
  void ShutDown();
  // Ends the process with kExitForced once kShutdownLimit has passed.
  static void StartShutdownWatchdog();
  void RequestStop();
  void RequestRestart();
  // The tray's "Pausa": what the control messages 20000 and 20001 do.
  void SetPaused(bool pause);
  void Restart() const;
  std::string WorkerText() const;

  const std::vector<std::string> arguments_;
  const TBrokerCommandLine line_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> restart_{false};
  int exit_code_ = kExitOk;
  std::unique_ptr<platform::MessageLoop> loop_;
  std::unique_ptr<TMasterWatch> master_watch_;  // a worker's only
  std::unique_ptr<platform::NamedMutex> instance_mutex_;
  bool messenger_free_ = false;
  std::unique_ptr<TqelServer> server_;
  std::unique_ptr<TBrokerTray> tray_;
  std::unique_ptr<TBrokerControl> control_;
  std::unique_ptr<TBrokerControlChannel> channel_;
  std::unique_ptr<THttpGateway> gateway_;
  std::mutex counter_service_mutex_;
  std::unique_ptr<TqelNsuServer> counter_service_;
  std::unique_ptr<TqelLocatorServer> locator_;
};

}  // namespace qel
