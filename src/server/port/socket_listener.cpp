/*
 * Configures the socket server through its event callbacks, then runs a sweeper thread beside the
 * threads that serve connections. Connections enter and leave a registered set, which the sweeper
 * walks to wake expired ones and probe busy ones, and which the connection limit searches for one
 * to evict. connections_lock_ guards that set and the client count, factories_lock_ the handler
 * makers, and sweep_lock_ the sweeper's interval and stop flag once it runs.
 */
#include "server/port/socket_listener.h"

#include "server/files/server_file_transfer.h"
#include "server/files/server_locator.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "foundation/log_files.h"
#include "foundation/server_settings.h"
#include "foundation/shared_mon.h"
#include "server/port/basic_pack_server_client.h"
#include "server/port/client_connection.h"
#include "server/port/pack_server_client.h"
#include "server/server.h"
#include "server/port/socket_client_thread.h"
#include "wire/package.h"

namespace qel {
namespace {

int32_t ClientCountCounter() {
  static const int32_t handle = SharedMon()->RegisterCounter("QELSERVER.CLIENTCOUNT");
  return handle;
}

}  // namespace

TqelSocketListener::TqelSocketListener(TqelServer* server) : server_(server) {
  SetServerType(stThreadBlocking);
  SetOverlappedRead(true);
  // The cache size is fixed while the thread maximum follows the server: MaxTasks 4 gives 16,
  // MaxTasks 40 gives 40, and no server gives 100.
  SetThreadCacheSize(kThreadCacheSize);
  // As many connections served at once as requests may run at once; the rest wait.
  SetMaxThreads(server_ != nullptr ? std::max<int32_t>(server_->MaxTasks(), kMinThreads)
                                   : kThreadCacheSize);
  Events().OnGetSocket = [this](int handle) -> TServerClientWinSocket* {
    return new TqelClientConnection(handle, &Socket(), *this);
  };
  Events().OnGetThread = [this](TServerClientWinSocket* socket) {
    const int32_t clients = server_ != nullptr ? server_->ClientCount() : ClientCount();
    WriteLog(1, "START_THREAD:" + std::to_string(clients));
    return std::unique_ptr<TServerClientThread>(
        std::make_unique<TqelSocketClientThread>(false, socket));
  };
  if (server_ != nullptr) {
    // The settings count seconds; zero or less keeps the default of the header. Widening before
    // the multiplication keeps the product in 64 bits.
    if (TqelServerCfg::ConnectionIdleLimit() > 0)
      idle_timeout_ = uint64_t(TqelServerCfg::ConnectionIdleLimit()) * 1000;
    if (TqelServerCfg::SilentConnectionLimit() > 0)
      silent_timeout_ = uint64_t(TqelServerCfg::SilentConnectionLimit()) * 1000;
    const int32_t max_connections = TqelServerCfg::MaxConnections();
    SetMaxConnections(max_connections > 0 ? max_connections : DefaultMaxConnections());
    // Limits shorter than the sweep interval are looked at often enough to hold.
    const uint64_t shortest = std::min(idle_timeout_.load(), silent_timeout_.load());
    // A quarter of the shorter limit, held between 100 ms and 10 s: 60000 gives 15000, cut to
    // 10000, while a silent limit of 8 s gives 2000. No lock is taken because the sweeper has not
    // started yet.
    sweep_interval_ = static_cast<uint32_t>(
        std::clamp<uint64_t>(shortest / 4, 100, kSweepInterval));
  }
  Events().OnConnectionLimit = [this] { return EvictSilent(); };
  SetHandlerFactory(kSigPackage, [](TqelServer* server, const std::string& peer_detail,
                                    const std::string& peer_text) {
    return std::make_unique<TqelPackServerClient>(server, false, peer_detail, peer_text);
  });
  SetHandlerFactory(kSigFileTransfer, [](TqelServer* server, const std::string& peer_detail,
                                         const std::string& peer_text) {
    return std::make_unique<TqelServerFileTransfer>(server, false, peer_detail, peer_text);
  });
  SetHandlerFactory(kSigLocator, [](TqelServer* server, const std::string& peer_detail,
                                    const std::string& peer_text) {
    return std::make_unique<TqelServerLocator>(server, false, peer_detail, peer_text);
  });
  // Started last, so the thread finds limits, callbacks and handler makers in place.
  sweeper_ = std::thread([this] { SweepLoop(); });
}

TqelSocketListener::~TqelSocketListener() {
  StopSweeper();
  // The connections call back into the listener while they end: they go first.
  Close();
}

void TqelSocketListener::SetHandlerFactory(int32_t kind, THandlerFactory factory) {
  std::lock_guard guard(factories_lock_);
  if (factory) {
    factories_[kind] = std::move(factory);
  } else {
    factories_.erase(kind);
  }
}

std::unique_ptr<TqelBasicPackServerClient> TqelSocketListener::MakeHandler(
    int32_t kind, const std::string& peer_detail, const std::string& peer_text) {
  // The factory is copied out so that building a handler does not hold factories_lock_. A factory
  // replaced meanwhile counts from the next call.
  THandlerFactory factory;
  {
    std::lock_guard guard(factories_lock_);
    const auto found = factories_.find(kind);
    if (found == factories_.end()) return nullptr;
    factory = found->second;
  }
  return factory(server_, peer_detail, peer_text);
}

TqelRequestStatistics& TqelSocketListener::Statistics() {
  return server_ != nullptr ? server_->RequestStatistics() : own_statistics_;
}

int32_t TqelSocketListener::ClientCount() const {
  std::lock_guard guard(connections_lock_);
  return client_count_;
}

void TqelSocketListener::Register(TqelClientConnection* connection) {
  std::lock_guard guard(connections_lock_);
  connections_.insert(connection);
}

// Blocks while Sweep or EvictSilent runs, since both use the raw pointers under this lock. A
// connection must leave the set before it is destroyed.
void TqelSocketListener::Unregister(TqelClientConnection* connection) {
  std::lock_guard guard(connections_lock_);
  connections_.erase(connection);
}

// The lock covers just the count. The server is called after its release, so whatever it locks is
// not nested inside connections_lock_.
void TqelSocketListener::ClientConnected(TqelClientConnection* connection) {
  {
    std::lock_guard guard(connections_lock_);
    ++client_count_;
  }
  if (server_ != nullptr) server_->AddConnectedClient(connection);
  SharedMon()->IncrementCounter(ClientCountCounter());
}

void TqelSocketListener::ClientDisconnected(TqelClientConnection* connection) {
  {
    std::lock_guard guard(connections_lock_);
    --client_count_;
  }
  if (server_ != nullptr) server_->RemoveConnectedClient(connection);
  SharedMon()->DecrementCounter(ClientCountCounter());
}

// The lock is held for the whole walk and is not recursive: nothing called on a connection here
// may come back to Register, Unregister or ClientCount on this thread.
void TqelSocketListener::Sweep() {
  std::lock_guard guard(connections_lock_);
  for (TqelClientConnection* connection : connections_) {
    if (connection->ServerClientThread() == nullptr) {
      // An idle connection has no thread to notice its time-out: shutting it down wakes
      // one, which finds the connection expired and ends it.
      if (connection->Expired()) connection->Interrupt();
    } else if (connection->Busy()) {
      connection->CheckClientDetached();
    }
  }
}

bool TqelSocketListener::EvictSilent() {
  std::lock_guard guard(connections_lock_);
  TqelClientConnection* oldest = nullptr;
  int32_t in_flight = 0;
  for (TqelClientConnection* connection : connections_) {
    // An evicted connection stays in the set until it ends. It is counted but not chosen twice,
    // and 64 of them make the call return false.
    if (connection->Evicted()) {
      ++in_flight;
      continue;
    }
    // Only a connection that has sent nothing and holds no thread qualifies. Of two such, idle for
    // 5000 and 9000 ms, the second is chosen.
    if (connection->Spoke() || connection->ServerClientThread() != nullptr) continue;
    if (!oldest || connection->IdleMilliseconds() > oldest->IdleMilliseconds()) oldest = connection;
  }
  if (!oldest || in_flight >= kEvictionsInFlight) return false;
  // The mark is set before the interrupt, so it is in place when a thread wakes for this
  // connection.
  oldest->Evict();
  oldest->Interrupt();
  return true;
}

int32_t TqelSocketListener::DefaultMaxConnections() {
  rlimit limit{};
  // 0 means that no finite descriptor limit could be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  const int64_t descriptors = static_cast<int64_t>(limit.rlim_cur);
  // 200 descriptors keep 100 and leave 100 for clients; 1024 keep 256 and leave 768; 4096 keep
  // 1024 and leave 3072. At 512 both rules keep 256, so the result does not jump there.
  const int64_t kept =
      descriptors < 512 ? descriptors / 2 : std::max<int64_t>(256, descriptors / 4);
  return static_cast<int32_t>(std::clamp<int64_t>(descriptors - kept, 1, INT32_MAX));
}

void TqelSocketListener::SetSweepInterval(uint32_t milliseconds) {
  {
    std::lock_guard guard(sweep_lock_);
    sweep_interval_ = milliseconds;
  }
  sweep_wake_.notify_all();
}

void TqelSocketListener::SweepLoop() {
  std::unique_lock lock(sweep_lock_);
  while (!sweep_stop_) {
    const uint32_t interval = sweep_interval_;
    // True means a stop or a changed interval, false that the full interval passed. A change
    // restarts the wait with the new length and without a sweep.
    const bool woken = sweep_wake_.wait_for(lock, std::chrono::milliseconds(interval), [&] {
      return sweep_stop_ || sweep_interval_ != interval;
    });
    if (sweep_stop_) return;
    if (woken) continue;
    // Released during the sweep, so SetSweepInterval does not wait for a walk over the
    // connections.
    lock.unlock();
    // An exception leaving the thread function would end the process; a failed sweep is logged and
    // the next one still comes.
    try {
      Sweep();
    } catch (const std::exception& e) {
      WriteLog(0, std::string("SWEEP_ERROR: ") + e.what());
    }
    lock.lock();
  }
}

void TqelSocketListener::StopSweeper() {
  {
    std::lock_guard guard(sweep_lock_);
    sweep_stop_ = true;
  }
  sweep_wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

}  // namespace qel
