/*
 * Binds a table of plain functions to one connection pool shared by the whole process. Each call
 * takes its own reference to the pool under a lock and works on it after the lock is released, so
 * slow socket work never holds up other callers. Handles are looked up again on every call, and
 * the acquire, release, read and write functions turn exceptions into return values or drop them.
 */
#include "guard/conn_impl.h"

#include <memory>
#include <mutex>

#include "guard/connection_pool.h"

namespace qel {
namespace {

std::mutex pool_lock;
std::shared_ptr<TConnectionPool> the_pool;

std::shared_ptr<TConnectionPool> CurrentPool() {
  std::lock_guard guard(pool_lock);
  return the_pool;
}

// The shared pointer keeps the connection alive for the length of the call, even if another thread
// releases the handle meanwhile and the pool drops it.
std::shared_ptr<TConnectionItem> FindItem(TConnHandle handle) {
  const auto pool = CurrentPool();
  return pool ? pool->Find(handle) : nullptr;
}

TConnHandle UseConn(const char* address, uint8_t exclusive) {
  try {
    const auto pool = CurrentPool();
    if (!pool) return 0;
    return pool->AcquireConnection(address != nullptr ? address : "", exclusive != 0);
  } catch (...) {
    return 0;
  }
}

void ReleaseConn(TConnHandle handle) {
  try {
    if (const auto pool = CurrentPool()) pool->ReleaseConnection(handle);
  } catch (...) {
  }
}

int32_t WriteConn(TConnHandle handle, const void* buffer, int32_t count) {
  const auto item = FindItem(handle);
  if (!item) return -2;
  try {
    return item->Socket().Socket().SendBuf(buffer, count);
  } catch (...) {
    // The handle stays valid and gets a fresh socket, but the failed bytes are not sent again: -2
    // tells the caller to start its exchange over.
    item->Reconnect();
    return -2;
  }
}

int32_t ReadConn(TConnHandle handle, void* buffer, int32_t count) {
  const auto item = FindItem(handle);
  if (!item) return -2;
  try {
    return item->Socket().Socket().ReceiveBuf(buffer, count);
  } catch (...) {
    item->Reconnect();
    return -2;
  }
}

int32_t SetConnTimeout(TConnHandle handle, int32_t milliseconds) {
  const auto item = FindItem(handle);
  if (!item) return 0;
  TClientWinSocket& socket = item->Socket().Socket();
  const int32_t previous = socket.Timeout();
  socket.SetTimeout(milliseconds);
  return previous;
}

// The pool's own connect wait applies to the new connection.
void ConnReconnect(TConnHandle handle, int32_t /*milliseconds*/) {
  if (const auto item = FindItem(handle)) item->Reconnect();
}

void ConnSetPoolSize(int32_t count) {
  if (const auto pool = CurrentPool()) pool->SetMaxIdle(count);
}

}  // namespace

TConnFunctions GuardConnFunctions() {
  TConnFunctions functions;
  functions.UseConn = &UseConn;
  functions.ReleaseConn = &ReleaseConn;
  functions.WriteConn = &WriteConn;
  functions.ReadConn = &ReadConn;
  functions.SetConnTimeout = &SetConnTimeout;
  functions.ConnReconnect = &ConnReconnect;
  functions.ConnSetPoolSize = &ConnSetPoolSize;
  return functions;
}

TGuardConnections::TGuardConnections() {
  {
    std::lock_guard guard(pool_lock);
    the_pool = std::make_shared<TConnectionPool>();
  }
  SetConnLibraryLoader([](TConnFunctions& functions) {
    functions = GuardConnFunctions();
    return true;
  });
}

TGuardConnections::~TGuardConnections() {
  SetConnLibraryLoader({});
  std::shared_ptr<TConnectionPool> pool;
  {
    std::lock_guard guard(pool_lock);
    pool.swap(the_pool);
  }
  // Freed outside pool_lock, since closing may wait on each connection's goodbye. A call still
  // holding its own reference delays the pool's end until it returns.
  pool.reset();
  StopConnectionSweeper();
}

TConnectionPool& TGuardConnections::Pool() { return *CurrentPool(); }

}  // namespace qel
