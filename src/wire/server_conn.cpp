/*
 * Gives the package layer its read and write calls over an accepted socket. Both kinds of write
 * meet in Send, which asks the handler first and then passes the bytes to the socket; they differ
 * in the flag that says more data follows. Locking, the time-out and closing are handed to the
 * same socket.
 */
#include "wire/server_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

#include "wire/server_client_win_socket.h"

namespace qel {
TServerConn::TServerConn(TServerClientWinSocket* socket) : socket_(socket) {
  const int on = 1;
  ::setsockopt(socket_->SocketHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int64_t TServerConn::Read(void* buffer, int64_t count) {
  try {
    return socket_->ReceiveBuf(buffer, ClampConnCount(count));
  } catch (...) {
    return -2;
  }
}

int64_t TServerConn::Write(const void* buffer, int64_t count) {
  return Send(buffer, count, false);
}

int64_t TServerConn::WriteAhead(const void* buffer, int64_t count) {
  return Send(buffer, count, true);
}

int64_t TServerConn::Send(const void* buffer, int64_t count, bool more) {
  if (on_before_write_) {
    bool go_on = true;
    on_before_write_(*this, go_on);
    // Thrown outside the try block, so an aborted request reaches the caller as an exception and
    // not as -2.
    if (!go_on) throw Exception("Request aborted");
  }
  try {
    // A negative count is sent as 0.
    return socket_->SendBuf(buffer, ClampConnCount(std::max<int64_t>(count, 0)), more);
  } catch (...) {
    return -2;
  }
}

void TServerConn::Reconnect(int32_t /*milliseconds*/) {}

int32_t TServerConn::SetTimeout(int32_t milliseconds) {
  // The lock makes reading the old time-out and setting the new one a single step.
  socket_->Lock();
  const int32_t previous = socket_->Timeout();
  socket_->SetTimeout(milliseconds);
  socket_->Unlock();
  return previous;
}

void TServerConn::Lock() {
  socket_->Lock();
}

void TServerConn::Unlock() {
  socket_->Unlock();
}

bool TServerConn::TryLock() {
  return socket_->TryLock();
}

void TServerConn::Disconnect() {
  socket_->Close();
}

}  // namespace qel
