// Named pipes between the broker's processes (workers, the counter service, event
// coordination), as streams with a time-out. A pipe is a Unix-domain socket in the
// per-user runtime folder, named after the pipe (without regard to case, as pipe names
// are); the folder is owner-only, so only this user's processes meet there.
//
// A server stream listens on the name; with more than one instance allowed, the streams
// of one name in this process share one listening socket and each Listen takes the next
// client. A client stream waits for the name and connects. Reads and writes with a
// time-out give 0 when it expires and leave the pipe usable; a pipe whose other end went
// away raises EOSError (broken pipe) instead of reading as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/byte_stream.h"
#include "foundation/cancel_signal.h"
#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(ENamedPipeError, Exception);

class TNamedPipeStream : public TStream {
 public:
  enum class TAccess : uint8_t { kDuplex = 0, kInbound = 1, kOutbound = 2 };

  TNamedPipeStream(std::string name, TAccess access);
  ~TNamedPipeStream() override;
  TNamedPipeStream(const TNamedPipeStream&) = delete;
  TNamedPipeStream& operator=(const TNamedPipeStream&) = delete;

  // The bytes moved; 0 when the time-out expired first. Raise ENamedPipeError on a closed
  // pipe and EOSError when the other end is gone.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Read for an answer to what this side just sent: it waits for bytes first, where Read
  // first tries a receive that would find nothing and cost a system call for it.
  int64_t ReadAwaited(void* buffer, int64_t count);
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;

  virtual void Open() = 0;
  virtual void Close();
  void Flush();
  bool IsOpen() const { return fd_ >= 0; }
  // The socket beneath, for a wait on several pipes at once (-1 when closed).
  int Handle() const { return fd_; }

  const std::string& Name() const { return name_; }
  TAccess Access() const { return access_; }
  // 0: blocking reads and writes; otherwise each waits at most this long.
  int32_t Timeout() const { return timeout_ms_; }
  void SetTimeout(int32_t milliseconds) { timeout_ms_ = milliseconds; }
  int32_t BufferSize() const { return buffer_size_; }
  void SetBufferSize(int32_t bytes) { buffer_size_ = bytes; }

  // The socket file that stands for a pipe name.
  static std::string PathOf(const std::string& name);

 protected:
  void RequireOpen() const;
  void RequireClosed() const;
  void Adopt(int fd);

 private:
  // Waits until the pipe is ready for events; false when the time-out expired.
  bool WaitReady(short events) const;

  std::string name_;
  TAccess access_;
  int fd_ = -1;
  int32_t timeout_ms_ = 0;
  int32_t buffer_size_ = 65536;
};

class TNamedPipeServerStream : public TNamedPipeStream {
 public:
  TNamedPipeServerStream(std::string name, TAccess access);
  ~TNamedPipeServerStream() override;

  // Creates the pipe. With one instance allowed, a name that another server (of any of
  // this user's processes) already listens on fails with EOSError (address in use).
  void Open() override;
  // Waits for a client (milliseconds; negative: no limit); true once one is connected.
  bool Listen(int32_t milliseconds);
  // Ends a Listen of another thread at once, and makes every later Listen return at once
  // too (false unless a client already waits): what a server that stops calls, so that
  // its serving thread need not run out its listen to see the stop.
  void CancelListen();
  // Drops the connected client; the pipe can Listen for the next.
  void Disconnect();
  void Close() override;

  bool Overlapped() const { return overlapped_; }
  void SetOverlapped(bool overlapped) { overlapped_ = overlapped; }
  int32_t MaxInstances() const { return max_instances_; }
  void SetMaxInstances(int32_t count) { max_instances_ = count; }

 private:
  class Listener;

  bool overlapped_ = true;
  int32_t max_instances_ = 1;
  std::shared_ptr<Listener> listener_;
  TCancelSignal cancel_;
};

class TNamedPipeClientStream : public TNamedPipeStream {
 public:
  using TNamedPipeStream::TNamedPipeStream;

  // Connects at once; raises EOSError when there is no such pipe.
  void Open() override;
  // With a time-out other than 0 first waits for the pipe; false when it did not appear in
  // time or refused the connection (busy). With retry a refused connection is tried again
  // until the time-out.
  bool Connect(int32_t milliseconds, bool retry);
  // Waits for a server of the name (negative: no limit; 0 raises "Invalid timeout value
  // (0)."): true once one listens, false when the time-out passed first. Without retry a
  // missing pipe answers false at once.
  bool WaitForPipe(int32_t milliseconds, bool retry);
};

}  // namespace qel
