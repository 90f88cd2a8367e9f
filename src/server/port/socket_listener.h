// The broker's TCP listener: the socket server in thread-blocking mode with overlapped
// reads (an idle connection holds no thread) and a cache of 100 threads. Every accepted
// connection is a TqelClientConnection, served by TqelSocketClientThreads; the listener
// gives each connection the handler of a package kind (the request handler for "QEL1",
// and those that other services install), keeps the request figures of its connections,
// and every sweep interval closes the connections idle past the idle limit (two hours)
// or silent past the silent limit (a minute without a first package), and looks whether
// the clients of running requests are still there. Connections beyond the limit of the
// settings (max_connections) are closed as soon as they are accepted, unless a silent
// one can make room: clients that never speak cannot crowd out those that do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "server/port/request_statistics.h"
#include "wire/server_socket.h"

namespace qel {

class TqelBasicPackServerClient;
class TqelClientConnection;
class TqelServer;

class TqelSocketListener : public TServerSocket {
 public:
  using THandlerFactory = std::function<std::unique_ptr<TqelBasicPackServerClient>(
      TqelServer* server, const std::string& peer_detail, const std::string& peer_text)>;

  static constexpr int32_t kThreadCacheSize = 100;
  // The fewest threads that serve connections, whatever the max_tasks setting says.
  static constexpr int32_t kMinThreads = 16;
  static constexpr uint64_t kIdleTimeout = 7200000;  // two hours
  static constexpr uint64_t kSilentTimeout = 60000;
  static constexpr uint32_t kSweepInterval = 10000;
  // Connections evicted at the limit that have not ended yet; past this many a new
  // connection is refused instead.
  static constexpr int32_t kEvictionsInFlight = 64;

  // The request handler serves "QEL1" packages from the start.
  explicit TqelSocketListener(TqelServer* server);
  // Stops listening and ends every connection.
  ~TqelSocketListener() override;

  TqelServer* Server() const { return server_; }
  // The server's request figures; the listener's own when it serves no server.
  TqelRequestStatistics& Statistics();

  // The maker of the handler for a signature kind (an empty one: the kind is not served
  // and a connection that sends it is closed). Set before the listener opens.
  void SetHandlerFactory(int32_t kind, THandlerFactory factory);
  std::unique_ptr<TqelBasicPackServerClient> MakeHandler(int32_t kind,
                                                         const std::string& peer_detail,
                                                         const std::string& peer_text);

  uint64_t IdleTimeout() const { return idle_timeout_.load(); }
  void SetIdleTimeout(uint64_t milliseconds) { idle_timeout_.store(milliseconds); }
  // How long a new connection may stay without sending a package.
  uint64_t SilentTimeout() const { return silent_timeout_.load(); }
  void SetSilentTimeout(uint64_t milliseconds) { silent_timeout_.store(milliseconds); }
  // The most connections at once; at the limit a new connection takes the place of the
  // longest silent one, or is closed at once when there is none.
  void SetMaxConnections(int32_t value) { Socket().SetMaxConnections(value); }
  int32_t MaxConnections() { return Socket().MaxConnections(); }
  // The limit that suits the process's descriptor limit: a quarter of the descriptors
  // (at least 256) stay for databases, files, pipes and workers; under a small limit
  // half of them do, so that clients alone never use every descriptor up.
  static int32_t DefaultMaxConnections();
  void SetSweepInterval(uint32_t milliseconds);

  // Connections being served (between their first package and their end).
  int32_t ClientCount() const;
  // One sweep: idle connections past the time-out are closed, running requests whose
  // client went away are cancelled.
  void Sweep();

  // Called by the connections.
  void Register(TqelClientConnection* connection);
  void Unregister(TqelClientConnection* connection);
  void ClientConnected(TqelClientConnection* connection);
  void ClientDisconnected(TqelClientConnection* connection);

 private:
  void SweepLoop();
  void StopSweeper();
  // Called by the socket server at the connection limit: ends the longest silent
  // connection to make room; false when there is none to end.
  bool EvictSilent();

  TqelServer* const server_;
  TqelRequestStatistics own_statistics_;
  std::atomic<uint64_t> idle_timeout_{kIdleTimeout};
  std::atomic<uint64_t> silent_timeout_{kSilentTimeout};

  std::mutex factories_lock_;
  std::map<int32_t, THandlerFactory> factories_;

  mutable std::mutex connections_lock_;
  std::set<TqelClientConnection*> connections_;
  int32_t client_count_ = 0;

  std::mutex sweep_lock_;
  std::condition_variable sweep_wake_;
  uint32_t sweep_interval_ = kSweepInterval;
  bool sweep_stop_ = false;
  std::thread sweeper_;
};

}  // namespace qel
