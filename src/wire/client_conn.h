// A client program's connection to a broker: a TCustomConn over one handle of the
// connection functions (conn_functions.h). The address is "host[:port]", port 6015 when
// none is given. A client connection is used by one thread at a time, so it has no lock.
#pragma once

#include <string>

#include "wire/conn_functions.h"
#include "wire/custom_conn.h"

namespace qel {

class TClientConn : public TCustomConn {
 public:
  // Raises "Não foi possível contectar a " and the address when no connection comes.
  TClientConn(const std::string& address, bool exclusive);
  ~TClientConn() override;
  TClientConn(const TClientConn&) = delete;
  TClientConn& operator=(const TClientConn&) = delete;

  // Without a connection (after Disconnect) reads, writes and SetTimeout answer 0.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  void Reconnect(int32_t milliseconds) override;
  int32_t SetTimeout(int32_t milliseconds) override;
  void Lock() override;
  void Unlock() override;
  bool TryLock() override;
  // Gives the connection back; the object keeps no connection after it.
  void Disconnect() override;

  TConnHandle Handle() const { return handle_; }

 private:
  TConnFunctions functions_;
  TConnHandle handle_ = 0;
};

}  // namespace qel
