// A thread of the socket server's cache. It serves one connection at a time: it waits for
// work, runs ClientExecute for the connection it was given, hands the connection back to
// the server and, while it is kept in the cache, waits for the next one. In overlapped-read
// mode a cached thread that gets no work for the server's idle time ends.
//
// Derived threads override ClientExecute. The thread starts when the server has taken it
// over (or at Resume, when it was made suspended), never inside the constructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "wire/socket_events.h"

namespace qel {

class TServerClientWinSocket;
class TServerWinSocket;

class TServerClientThread {
 public:
  TServerClientThread(bool create_suspended, TServerClientWinSocket* socket);
  virtual ~TServerClientThread();
  TServerClientThread(const TServerClientThread&) = delete;
  TServerClientThread& operator=(const TServerClientThread&) = delete;

  // Starts the thread (once).
  void Resume();
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // True once the thread body has returned.
  bool Finished() const { return finished_.load(); }

  // Gives the thread a connection to serve and wakes it.
  void AssignSocket(TServerClientWinSocket* socket);
  TServerClientWinSocket* ClientSocket() const { return socket_.load(); }
  TServerWinSocket* ServerSocket() const { return server_; }
  bool KeepInCache() const { return keep_in_cache_.load(); }
  void SetKeepInCache(bool value) { keep_in_cache_.store(value); }
  bool CreatedSuspended() const { return create_suspended_; }

  // Client threads alive in the process.
  static int32_t LiveCount();

 protected:
  virtual void DoTerminate();
  virtual void Execute();
  // Serves the assigned connection; by default fires the read event while data waits and
  // the write event while the socket can take data, until the peer closes.
  virtual void ClientExecute();
  virtual void ClientEvent(TSocketEvent event);
  virtual void ClientError(TErrorEvent error, int32_t& code);
  virtual void HandleException(const std::exception& error);

 private:
  friend class TServerWinSocket;
  friend class TServerClientWinSocket;

  void Run();
  bool WaitForWork();
  void SetWorkEvent();
  void ServeOnce(bool& ending);
  void EndService(const std::exception* error);

  const bool create_suspended_;
  TServerWinSocket* server_ = nullptr;
  std::atomic<TServerClientWinSocket*> socket_{nullptr};
  bool overlapped_ = false;
  std::atomic<bool> keep_in_cache_{false};
  bool cached_ = false;  // under the server's lists lock
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};

  std::mutex work_mutex_;
  std::condition_variable work_event_;
  bool work_ = false;

  std::thread thread_;
};

}  // namespace qel
