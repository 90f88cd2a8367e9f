// The byte connection that the package protocol writes to and reads from: a stream over
// exactly one connection, with a time-out, a lock, a reconnect, a disconnect and a trace
// hook. The package layer never sees what carries the bytes; it relies only on the
// results of Read and Write, which each transport defines (over TCP: the count moved,
// -1 when nothing moved within the time-out, -2 when the connection is closed or broken).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "foundation/byte_stream.h"

namespace qel {

class TCustomConn : public TStream {
 public:
  // Read with count -1 asks whether data waits, without consuming it.
  int64_t Read(void* buffer, int64_t count) override = 0;
  int64_t Write(const void* buffer, int64_t count) override = 0;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;

  virtual void Reconnect(int32_t milliseconds) = 0;
  // Returns the previous time-out; 0 means no limit.
  virtual int32_t SetTimeout(int32_t milliseconds) = 0;
  virtual void Trace(std::string_view text);
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual bool TryLock();
  virtual void Disconnect() = 0;
  virtual void Flush();
  // Writes bytes that the next write follows at once: a transport may hold them back to
  // send them with it, but never for more than a moment (over TCP, at most 200 ms).
  virtual int64_t WriteAhead(const void* buffer, int64_t count) { return Write(buffer, count); }
};

// A single Read or Write of a transport moves at most what an int32 count can say (-1 asks
// whether data waits); callers loop for the rest.
inline int32_t ClampConnCount(int64_t count) {
  return static_cast<int32_t>(std::clamp<int64_t>(count, -1, std::numeric_limits<int32_t>::max()));
}

// Holds a connection's lock for a scope.
class TConnLock {
 public:
  explicit TConnLock(TCustomConn& conn) : conn_(conn) { conn_.Lock(); }
  ~TConnLock() { conn_.Unlock(); }
  TConnLock(const TConnLock&) = delete;
  TConnLock& operator=(const TConnLock&) = delete;

 private:
  TCustomConn& conn_;
};

}  // namespace qel
