// The broker's side of a client connection: a TCustomConn over an accepted socket of the
// socket server. Every failure inside a send or a receive is reported as -2, so the
// package layer sees a lost connection rather than an exception. Nagle's algorithm is
// off: the package layer gathers its writes itself.
#pragma once

#include <functional>

#include "wire/custom_conn.h"

namespace qel {

class TServerClientWinSocket;

class TServerConn : public TCustomConn {
 public:
  // Asked before every write; leaving go_on false aborts the write with "Request aborted".
  using TBeforeWriteEvent = std::function<void(TServerConn& sender, bool& go_on)>;

  // The socket is not owned: the socket server frees it. Its time-out stays as it is
  // (0, no limit, on a new connection) until SetTimeout.
  explicit TServerConn(TServerClientWinSocket* socket);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t WriteAhead(const void* buffer, int64_t count) override;
  // A server cannot reconnect to its client: does nothing.
  void Reconnect(int32_t milliseconds) override;
  int32_t SetTimeout(int32_t milliseconds) override;
  void Lock() override;
  void Unlock() override;
  bool TryLock() override;
  void Disconnect() override;

  void SetOnBeforeWrite(TBeforeWriteEvent handler) { on_before_write_ = std::move(handler); }
  TServerClientWinSocket* Socket() const { return socket_; }

 private:
  int64_t Send(const void* buffer, int64_t count, bool more);

  TServerClientWinSocket* const socket_;
  TBeforeWriteEvent on_before_write_;
};

}  // namespace qel
