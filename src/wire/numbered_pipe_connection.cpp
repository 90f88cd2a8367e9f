/*
 * Carries the bytes of the package protocol over a named pipe whose name ends in a number. On the
 * master's side OpenNewPipe takes the next number and hands an open server pipe to SetPipe, after
 * which WaitForClient listens on it; the worker's Connect reaches for the same name. Small reads
 * go through a buffer, and turn_sent_, set by a write and cleared by received bytes, chooses how
 * the next receive waits. Until SetPipe has run, reading and writing raise ENamedPipeError.
 */
#include "wire/numbered_pipe_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qel {
namespace {

std::atomic<int32_t> pipe_counter{0};
constexpr int32_t kWorkerConnectWaitMs = 30000;
// What one receive takes at most; reads at least this long bypass the buffer.
constexpr int64_t kPipeReadChunk = 16384;

}  // namespace

int32_t NextPipeNumber() {
  // The call that takes 10001 still answers 10001 but sets the counter to 0, so the next one
  // answers 1.
  const int32_t number = pipe_counter.fetch_add(1) + 1;
  if (number > 10000) pipe_counter.store(0);
  return number;
}

std::string NumberedPipeName(const std::string& base, int32_t number) {
  return base + "_" + std::to_string(number);
}

TNamedPipeStream& TNumberedPipeConnection::Pipe() const {
  if (!pipe_) throw ENamedPipeError("This operation is illegal when the pipe is closed.");
  return *pipe_;
}

void TNumberedPipeConnection::SetPipe(std::unique_ptr<TNamedPipeStream> pipe, int32_t number) {
  // Unread bytes and a pending turn belong to the earlier pipe and must not show up on the new
  // one.
  read_at_ = read_end_ = 0;
  turn_sent_ = false;
  pipe_ = std::move(pipe);
  pipe_->SetTimeout(timeout_ms_);
  pipe_number_ = number;
}

int64_t TNumberedPipeConnection::Read(void* buffer, int64_t count) {
  TNamedPipeStream& pipe = Pipe();
  const int64_t buffered = read_end_ - read_at_;
  // A count of -1 asks whether bytes wait.
  if (count <= 0) return count < 0 && buffered > 0 ? buffered : pipe.Read(buffer, count);
  // The pipe is read only when the buffer is empty, so a read may fall short: with 10 bytes
  // buffered and 100 wanted it answers 10.
  if (buffered == 0) {
    const bool awaited = turn_sent_;
    const auto receive = [&](void* into, int64_t size) {
      const int64_t got = awaited ? pipe.ReadAwaited(into, size) : pipe.Read(into, size);
      // A receive that brought nothing leaves the turn pending, so the next read waits for it
      // again.
      if (got > 0) turn_sent_ = false;
      return got;
    };
    if (count >= kPipeReadChunk) return receive(buffer, count);
    if (!read_buffer_) read_buffer_ = std::make_unique<char[]>(kPipeReadChunk);
    read_at_ = read_end_ = 0;
    const int64_t got = receive(read_buffer_.get(), kPipeReadChunk);
    if (got <= 0) return got;
    read_end_ = got;
  }
  const int64_t n = std::min(count, read_end_ - read_at_);
  std::memcpy(buffer, read_buffer_.get() + read_at_, static_cast<std::size_t>(n));
  read_at_ += n;
  return n;
}

int64_t TNumberedPipeConnection::Write(const void* buffer, int64_t count) {
  const int64_t written = Pipe().Write(buffer, count);
  bytes_written_ += written;
  if (written > 0) turn_sent_ = true;
  return written;
}

int64_t TNumberedPipeConnection::Seek(int64_t offset, SeekOrigin origin) {
  if (offset == 0 && (origin == SeekOrigin::kCurrent ||
                      (origin == SeekOrigin::kBeginning && bytes_written_ == 0)))
    return bytes_written_;
  throw ENamedPipeError("Can not seek");
}

int32_t TNumberedPipeConnection::SetTimeout(int32_t milliseconds) {
  const int32_t previous = timeout_ms_;
  timeout_ms_ = milliseconds;
  if (pipe_) pipe_->SetTimeout(milliseconds);
  return previous;
}

void TNumberedPipeConnection::Disconnect() {
  read_at_ = read_end_ = 0;
  if (pipe_) pipe_->Close();
}

void TNumberedPipeConnection::Flush() { Pipe().Flush(); }

int32_t TIPCSServerConnection::OpenNewPipe() {
  const int32_t number = NextPipeNumber();
  auto pipe = std::make_unique<TNamedPipeServerStream>(NumberedPipeName(BaseName(), number),
                                                       TNamedPipeStream::TAccess::kDuplex);
  pipe->Open();
  SetPipe(std::move(pipe), number);
  return number;
}

bool TIPCSServerConnection::WaitForClient(int32_t milliseconds, pid_t client) {
  auto& pipe = static_cast<TNamedPipeServerStream&>(Pipe());
  const bool limited = milliseconds >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (int32_t wait = milliseconds;;) {
    if (!pipe.Listen(wait)) return false;
    if (client <= 0) return true;
    ucred peer{};
    socklen_t size = sizeof peer;
    // The process id comes from the kernel, not from bytes the client sent. If the query fails,
    // peer.pid is still 0 and the client is refused.
    if (::getsockopt(pipe.Handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        peer.pid == client)
      return true;
    refused_client_ = peer.pid;
    pipe.Disconnect();
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // Refused clients use up the same time-out: of 5000 ms, a refusal after 2000 leaves 3000 for
      // the next Listen.
      if (left <= 0) return false;
      wait = static_cast<int32_t>(left);
    }
  }
}

bool TIPCSClientConnection::Connect(int32_t number) {
  SetPipeNumber(number);
  if (!PipeOrNull())
    SetPipe(std::make_unique<TNamedPipeClientStream>(NumberedPipeName(BaseName(), number),
                                                     TNamedPipeStream::TAccess::kDuplex),
            number);
  return static_cast<TNamedPipeClientStream&>(Pipe()).Connect(kWorkerConnectWaitMs, true);
}

}  // namespace qel
