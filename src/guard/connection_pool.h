// The guard's pool of client connections to brokers, behind its seven connection
// functions (conn_impl.h). A connection that is not exclusive is handed out again once
// released, to a caller asking for the very same address text (case counts); at most
// the pool size of connections per address are kept, and one sweeper thread for the
// whole process closes those idle for ten seconds, looking about every seven. A
// connection the pool closes says goodbye with the signature "QELC" first, so the
// broker ends its side at once. An idle connection whose peer has closed it (or left
// bytes in it) is opened anew before it is handed out again.
//
// Locks: each pool has one, taken by acquire, release and sweep; the sweeper takes the
// list of pools' lock around a whole sweep, then each pool's in turn. A new connection
// opens outside the pool's lock; a reused one is checked under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "guard/client_socket.h"
#include "wire/conn_functions.h"

namespace qel {

class TConnectionItem {
 public:
  TConnectionItem(std::string address, bool exclusive);
  // Says goodbye ("QELC") and closes; failures are swallowed.
  ~TConnectionItem();
  TConnectionItem(const TConnectionItem&) = delete;
  TConnectionItem& operator=(const TConnectionItem&) = delete;

  const std::string& Address() const { return address_; }
  bool Exclusive() const { return exclusive_; }
  TClientSocket& Socket() { return socket_; }
  // Opens the socket when it is not connected, and logs the open.
  void OpenSocket();
  // Closes the socket and opens it again to the same place; failures are swallowed (the
  // connection then answers as closed).
  void Reconnect();

  // Connections alive in the process (made and not yet freed).
  static int32_t LiveCount();

 private:
  friend class TConnectionPool;

  const std::string address_;
  const bool exclusive_;
  uint32_t owner_thread_ = 0;  // 0 while idle
  int32_t in_use_ = 0;
  uint64_t last_use_ = 0;
  TClientSocket socket_;
};

class TConnectionPool {
 public:
  static constexpr int32_t kDefaultMaxIdle = 4;
  // An idle connection this old (milliseconds since its release) is closed by a sweep.
  static constexpr uint64_t kIdleLimit = 10001;
  // How often the sweeper looks.
  static constexpr uint32_t kSweepInterval = 7000;

  explicit TConnectionPool(int32_t max_idle = kDefaultMaxIdle, uint64_t idle_limit = kIdleLimit);
  // Closes every connection.
  ~TConnectionPool();
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // A connected handle for "host[:port]" (port 6015 when none is given). Raises what the
  // open raises (ESocketError), with nothing kept.
  TConnHandle AcquireConnection(const std::string& address, bool exclusive);
  // Unknown handles are ignored.
  void ReleaseConnection(TConnHandle handle);
  // The connection of a handle in use or idle; null when unknown.
  std::shared_ptr<TConnectionItem> Find(TConnHandle handle);
  // Closes the connections idle for the idle limit or longer.
  void SweepIdle();

  void SetMaxIdle(int32_t count);
  // Connections of the pool, in use or idle.
  int32_t Count();

  // The sweeper's period for every pool of the process (tests shorten it).
  static void SetSweepInterval(uint32_t milliseconds);

 private:
  struct TEntry {
    TConnHandle handle;
    std::shared_ptr<TConnectionItem> item;
  };

  TConnHandle NewHandle();
  // Takes the entry out of the list; its item is freed by the caller, outside the lock.
  std::shared_ptr<TConnectionItem> RemoveLocked(std::size_t index);
  TEntry* FindLocked(TConnHandle handle);
  // Drops a connection that could not be opened.
  void Discard(TConnHandle handle);

  std::mutex lock_;
  std::vector<TEntry> items_;  // in the order they were made
  std::map<std::string, int32_t> address_counts_;
  int32_t max_idle_;
  const uint64_t idle_limit_;
  TConnHandle next_handle_ = 1;
};

// Stops the sweeper thread (at the program's end; a new connection starts it again).
void StopConnectionSweeper();

}  // namespace qel
