// The thread that runs a server's accept loop. A failure inside one pass of the loop is
// logged and the loop starts again, until the thread is told to end.
#pragma once

#include <atomic>
#include <thread>

namespace qel {

class TServerWinSocket;

class TServerAcceptThread {
 public:
  // Starts at once.
  explicit TServerAcceptThread(TServerWinSocket* server);
  // Ends the thread and waits for it.
  ~TServerAcceptThread();
  TServerAcceptThread(const TServerAcceptThread&) = delete;
  TServerAcceptThread& operator=(const TServerAcceptThread&) = delete;

  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  void WaitFor();
  TServerWinSocket* ServerSocket() const { return server_; }

 private:
  void Execute();

  TServerWinSocket* const server_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace qel
