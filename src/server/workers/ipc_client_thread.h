// A worker's side of its pipe to the master. It is no thread of its own: the worker's
// main thread runs it inside TqelServer::Start. It connects to the master's numbered pipe
// and serves the request packages that arrive with the same handler as a TCP connection,
// marked as forwarded (the master did admission and the request's bookkeeping), until the
// master closes the pipe or goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/cancel_signal.h"

namespace qel {

class TqelPackServerClient;
class TqelServer;

class TqelIPCClientThread {
 public:
  // How long the worker waits for its master's pipe, and for a package's bytes.
  static constexpr int32_t kPipeTimeout = 30000;
  // How long one wait for the next package lasts. A closed pipe ends it at once, and the
  // loop's stop comes only from a served package: an idle worker need not wake for it.
  static constexpr int32_t kSignatureWait = 600000;

  TqelIPCClientThread(TqelServer* server, int32_t pipe_number);
  ~TqelIPCClientThread();
  TqelIPCClientThread(const TqelIPCClientThread&) = delete;
  TqelIPCClientThread& operator=(const TqelIPCClientThread&) = delete;

  // Serves the pipe until the master closes it; never raises.
  void Run();
  // Ends the loop once the package being served (if any) is answered.
  void Stop() { stop_.store(true); }
  // While a package is served: when the master has closed its end of the pipe (it
  // cancelled the call, or it is gone), the running call is cancelled and the loop ends
  // once its answer is written (the master may still read it). Any thread.
  void CheckClientDetached();

  // How often the check runs while a package is served, once the master closed its end.
  static constexpr int32_t kDetachCheckInterval = 100;

 private:
  void Loop();
  void WatchDetach();
  // Sleeps until the master closes its end of the pipe or the loop ends; false when
  // that cannot be waited for.
  bool WaitForDetach();

  TqelServer* const server_;
  const int32_t pipe_number_;
  std::unique_ptr<TqelPackServerClient> handler_;
  std::atomic<bool> stop_{false};
  // The pipe's socket and whether a package is being served, for the check; the lock
  // keeps the handler and the socket from going while the check uses them.
  std::mutex check_lock_;
  std::condition_variable check_wake_;
  int pipe_handle_ = -1;
  bool serving_ = false;
  bool loop_done_ = false;
  // Raised once the loop has ended (it runs once per object).
  TCancelSignal loop_done_signal_;
};

}  // namespace qel
