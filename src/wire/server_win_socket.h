// The listening socket of the TCP server with its accept thread, its connections and its
// cache of client threads. The accept thread waits on one event selection for the
// listening socket, for the idle connections of overlapped-read mode and for a wake
// event; a connection with work is handed to a cached thread, or to a new one.
//
// Lock order: a connection's own lock may be held while taking the lists lock, never
// the other way round.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/custom_win_socket.h"
#include "wire/socket_events.h"

namespace qel {

namespace platform {
class TEventSelect;
}

class TServerAcceptThread;
class TServerClientThread;
class TServerClientWinSocket;

class TServerWinSocket : public TCustomWinSocket {
 public:
  explicit TServerWinSocket(int handle = -1);
  ~TServerWinSocket() override;

  // Listens and, in a thread-blocking server, starts the accept thread.
  void Listen(const std::string& name, const std::string& address, const std::string& service,
              int32_t port, int32_t backlog) override;
  // The accept loop, run by the accept thread until the server stops.
  void Accept(int handle) override;
  // Stops the server: the accept thread, then the client threads, then the connections.
  void Disconnect(int handle) override;

  TServerType ServerType() const { return server_type_; }
  void SetServerType(TServerType value);
  int32_t ThreadCacheSize();
  void SetThreadCacheSize(int32_t value);
  // The most client threads alive at once (64 at start, at least 1). A connection with
  // work when every thread is busy waits in a queue for the first one that gets free.
  int32_t MaxThreads();
  void SetMaxThreads(int32_t value);
  // The most connections at once (0, the default: no limit). A connection beyond it is
  // closed as soon as it is accepted, unless OnConnectionLimit makes room.
  int32_t MaxConnections() const { return max_connections_.load(); }
  void SetMaxConnections(int32_t value) { max_connections_.store(std::max(value, 0)); }
  // Connections with work waiting for a thread.
  int32_t QueuedConnections() const { return waiting_count_.load(std::memory_order_relaxed); }
  bool OverlappedRead() const { return overlapped_read_; }
  void SetOverlappedRead(bool value);
  // How long a cached thread without work lives in overlapped-read mode (10000 ms).
  int32_t IdleThreadTimeout() const { return idle_thread_timeout_.load(); }
  void SetIdleThreadTimeout(int32_t milliseconds) { idle_thread_timeout_.store(milliseconds); }

  // Set before listening.
  TServerSocketEvents& Events() { return events_; }

  // The object for an accepted handle (OnGetSocket, else a plain one).
  TServerClientWinSocket* GetClientSocket(int handle);
  // Hands a connection to an idle cached thread, else to a new one while the bound
  // allows, else queues it.
  void GetClientThread(TServerClientWinSocket* socket);
  // Makes a new thread for a connection; derived servers may make their own kind.
  virtual std::unique_ptr<TServerClientThread> GetServerThread(TServerClientWinSocket* socket);
  // A thread ends its service of its connection; keep says whether it stays cached.
  void ThreadDone(TServerClientThread* thread, bool keep);

  int32_t ActiveConnections();
  // Threads in the cache, serving or not.
  int32_t ActiveThreads();
  // Cached threads without a connection.
  int32_t IdleThreads();

 protected:
  void Event(TCustomWinSocket* socket, TSocketEvent event) override;

 private:
  friend class TServerClientWinSocket;
  friend class TServerClientThread;

  void ClientEvent(TCustomWinSocket* socket, TSocketEvent event);
  void ClientError(TCustomWinSocket* socket, TErrorEvent error, int32_t& code);
  void ThreadStart(TServerClientThread* thread);
  void ThreadEnd(TServerClientThread* thread);
  void ThreadFinished();
  // Starts threads for queued connections while the bound allows; under the lists lock.
  void StartQueued();
  bool MakeThread(TServerClientWinSocket* socket);

  uint64_t NextSocketId() { return next_socket_id_.fetch_add(1); }
  void RegisterConnection(TServerClientWinSocket* socket);
  void RemoveFromLists(TServerClientWinSocket* socket);
  void EnterCache(TServerClientThread* thread);
  void LeaveCache(TServerClientThread* thread);
  bool RetireIdleThread(TServerClientThread* thread);
  TServerClientWinSocket* ClientDone(TServerClientThread* thread, bool open, bool keep,
                                     bool& drop, bool& arm);

  void AcceptReady(int handle);
  // Out of descriptors: the spare one is given up for a moment to take the waiting
  // connection off the queue and close it. False when even that failed.
  bool RefuseWithSpare(int handle);
  bool TakeOrRefuse(int fd);
  void LogAcceptTrouble(const std::string& text);
  // One connection from the listening queue; false when the queue is empty.
  bool AcceptOne(int handle);
  void Completion(uint64_t token, bool failed);
  void ProcessReadQueue();
  void DropSocket(TServerClientWinSocket* socket);
  void ReapThreads(bool all);
  void TerminateThreads();
  void WaitForClientThreads();
  void FreeConnections();

  TServerType server_type_ = stThreadBlocking;
  bool overlapped_read_ = false;
  std::atomic<int32_t> idle_thread_timeout_{10000};
  TServerSocketEvents events_;

  std::recursive_mutex lists_lock_;
  int32_t thread_cache_size_ = 10;
  int32_t max_threads_ = 64;
  int32_t live_threads_ = 0;  // made and not yet finished
  std::deque<TServerClientWinSocket*> waiting_;  // each holds a reference
  std::atomic<int32_t> waiting_count_{0};        // its size, read without the lock
  bool full_logged_ = false;
  // By the connection's id, the token of its reports in the event selection.
  std::unordered_map<uint64_t, TServerClientWinSocket*> connections_;
  std::vector<TServerClientThread*> cached_threads_;
  std::vector<TServerClientWinSocket*> read_queue_;
  std::vector<std::unique_ptr<TServerClientThread>> threads_;  // every thread, until joined
  std::mutex finished_lock_;
  std::condition_variable finished_event_;  // a client thread has finished

  std::unique_ptr<platform::TEventSelect> select_;
  std::unique_ptr<TServerAcceptThread> accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_socket_id_{1};
  std::atomic<int32_t> max_connections_{0};
  int spare_fd_ = -1;                  // kept open for the accept thread's use alone
  uint64_t accept_trouble_logged_ = 0; // tick of the last such line (accept thread only)
  int32_t accept_trouble_unlogged_ = 0;
};

}  // namespace qel
