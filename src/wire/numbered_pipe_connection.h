// The connection between the broker and one of its worker processes: a named pipe whose
// name is a base name, "_" and a number. The master opens a new numbered pipe, starts the
// worker with the number on its command line and waits for it to connect; the worker
// opens the pipe of that number. Both ends are byte connections, so the package protocol
// runs over them unchanged. Unlike TCP, a broken pipe raises rather than answering -2.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/named_pipe_stream.h"
#include "wire/custom_conn.h"

namespace qel {

// The next number for a new server pipe of this process: 1, 2, ... and, after a number
// above 10000 was handed out, 1 again.
int32_t NextPipeNumber();
// base + "_" + number.
std::string NumberedPipeName(const std::string& base, int32_t number);

// What both ends share: reads and writes through the pipe stream, the count of bytes
// written (the only position a pipe has), the time-out.
class TNumberedPipeConnection : public TCustomConn {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Only position queries: offset 0 from the current position, or from the beginning
  // while nothing was written; both answer the bytes written. Anything else raises
  // ENamedPipeError "Can not seek".
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int32_t SetTimeout(int32_t milliseconds) override;
  void Reconnect(int32_t) override {}
  void Lock() override {}
  void Unlock() override {}
  bool TryLock() override { return true; }
  void Disconnect() override;
  void Flush() override;

  const std::string& BaseName() const { return base_name_; }
  int32_t PipeNumber() const { return pipe_number_; }
  int64_t BytesWritten() const { return bytes_written_; }
  // The pipe's socket, for a wait on it elsewhere (-1 when closed).
  int Handle() const { return pipe_ ? pipe_->Handle() : -1; }
  // A wait elsewhere saw the pipe readable after something went out: the other side's
  // turn has come, and the next read receives at once instead of waiting first.
  void TurnCame() { turn_sent_ = false; }

 protected:
  explicit TNumberedPipeConnection(std::string base_name) : base_name_(std::move(base_name)) {}
  TNamedPipeStream& Pipe() const;
  void SetPipe(std::unique_ptr<TNamedPipeStream> pipe, int32_t number);
  TNamedPipeStream* PipeOrNull() const { return pipe_.get(); }
  void SetPipeNumber(int32_t number) { pipe_number_ = number; }

 private:
  std::string base_name_;
  std::unique_ptr<TNamedPipeStream> pipe_;
  int32_t pipe_number_ = 0;
  int64_t bytes_written_ = 0;  // a connection may carry more than 2 GiB
  std::unique_ptr<char[]> read_buffer_;  // bytes received; read_at_ to read_end_ not yet read
  int64_t read_at_ = 0;
  int64_t read_end_ = 0;
  int32_t timeout_ms_ = 0;
  // Something went out since the last bytes came in: the pipe carries turns (a request,
  // then its reply), so the next read waits for the other side's turn before it receives.
  bool turn_sent_ = false;
};

// The master's end.
class TIPCSServerConnection : public TNumberedPipeConnection {
 public:
  explicit TIPCSServerConnection(std::string base_name)
      : TNumberedPipeConnection(std::move(base_name)) {}

  // Opens a pipe under the next number (freeing any earlier one) and answers the number.
  int32_t OpenNewPipe();
  // True once the worker has connected within the time-out. With a process id, only that
  // process is taken: a client of another process (one left by an earlier master of the
  // installation that reached for the same pipe name, say) is disconnected at once and
  // the wait goes on.
  bool WaitForClient(int32_t milliseconds, pid_t client = 0);
  // The process of the last client refused by WaitForClient (0 when none was).
  pid_t RefusedClient() const { return refused_client_; }

 private:
  pid_t refused_client_ = 0;
};

// The worker's end.
class TIPCSClientConnection : public TNumberedPipeConnection {
 public:
  explicit TIPCSClientConnection(std::string base_name)
      : TNumberedPipeConnection(std::move(base_name)) {}

  // Connects to the master's pipe of that number, waiting up to 30000 ms for it; false
  // when it did not appear or was busy.
  bool Connect(int32_t number);
};

}  // namespace qel
