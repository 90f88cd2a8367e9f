/*
 * Holds an accepted connection through its turns of waiting and service. ScheduleRead arms one
 * wait in the server's event selection; Completion receives the report and either arms again or
 * goes through ProcessReady to the server's GetClientThread. Reads pass through a read-ahead
 * buffer, which must be emptied before bytes are taken straight from the socket. The socket's lock
 * guards the pending flag, the handle and the buffer, while the reference count keeps the object
 * alive across threads. Calls that take the server's lists lock are made after the socket's lock
 * is released.
 */
#include "wire/server_client_win_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/ansi.h"
#include "foundation/lasting_text.h"
#include "foundation/log_files.h"
#include "platform/event_select.h"
#include "wire/server_client_thread.h"
#include "wire/server_win_socket.h"
#include "wire/socket_trace.h"

namespace qel {
namespace {

using socket_trace::Trace;

std::atomic<int32_t> live_sockets{0};

// Reads of at least this many bytes go straight into the caller's memory.
constexpr int32_t kDirectRead = 4096;
// What one receive into the read-ahead buffer may bring.
constexpr std::size_t kAheadChunk = 16384;

// Unlocks on each way out, including an exception from the base class's receive.
class SocketLock {
 public:
  explicit SocketLock(TCustomWinSocket& socket) : socket_(socket) { socket_.Lock(); }
  ~SocketLock() { socket_.Unlock(); }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

 private:
  TCustomWinSocket& socket_;
};

// Only logs: the destruction goes on even when the check fails.
void DestroyCheck(bool ok, const char* message) {
  if (!ok) WriteLog(1, std::string("SOCKET_DESTROY_ERROR ") + message);
}

}  // namespace

int32_t TServerClientWinSocket::LiveCount() {
  return live_sockets.load();
}

// The reference count starts at 0; the server adds the service reference after construction. The
// connection is registered before seConnect, so a handler already finds it counted. With thread_
// still null, the event goes to the server's handlers.
TServerClientWinSocket::TServerClientWinSocket(int handle, TServerWinSocket* server)
    : TCustomWinSocket(handle), server_(server), id_(server->NextSocketId()) {
  Trace("SOCKET_CREATE");
  live_sockets.fetch_add(1);
  server_->RegisterConnection(this);
  if (Connected()) Event(this, seConnect);
}

TServerClientWinSocket::~TServerClientWinSocket() {
  DestroyCheck(ref_count_.load() == 0, "Trying to destroy a referenced TServerClientWinSocket");
  DestroyCheck(thread_.load() == nullptr,
               "Trying to destroy a TServerClientWinSocket assigned to a worker thread");
  const int32_t remaining = live_sockets.fetch_sub(1) - 1;
  if (IsLogLevelEnabled(socket_trace::kTraceLevel)) {
    WriteLog(socket_trace::kTraceLevel,
             "SOCKET_DESTROY " + std::to_string(id_) + " REMAINING " + std::to_string(remaining));
  }
  server_->RemoveFromLists(this);
  socket_trace::Debug("Remaining sockets=" + std::to_string(remaining));
}

void TServerClientWinSocket::AddRef() {
  ref_count_.fetch_add(1);
}

// A count of 0 must never rise again, because the destruction has been decided. A failed exchange
// reloads count, so the test against 0 is repeated with the new value. The caller holds the
// server's lists lock, which the destructor also needs, so the object is still there during the
// test.
bool TServerClientWinSocket::TryAddRef() {
  int32_t count = ref_count_.load();
  while (count > 0) {
    if (ref_count_.compare_exchange_weak(count, count + 1)) return true;
  }
  return false;
}

// With the service reference and a worker's reference the count is 2: DropSocket brings it to 1
// and the worker's release to 0, which frees the object. At 0 an open connection is not freed. A
// caller must not touch the object after giving up its last reference.
void TServerClientWinSocket::Release() {
  if (ref_count_.fetch_sub(1) == 1 && !Connected()) delete this;
}

bool TServerClientWinSocket::ReadPending() {
  Lock();
  const bool pending = read_pending_;
  Unlock();
  return pending;
}

void TServerClientWinSocket::Disconnect(int handle) {
  Trace("SOCKET_DISCONNECT_TRY_LOCK");
  Lock();
  Trace("SOCKET_DISCONNECT_CLOSING");
  // A handle that is no longer the current one closes nothing.
  if (Connected() && handle != -1 && handle == SocketHandle()) {
    if (selected_) {
      // Forgotten before the close, because the system may give the same handle number to a new
      // connection right afterwards.
      server_->select_->Forget(handle);
      selected_ = false;
    }
    // A report already taken for this wait finds the flag cleared, and Completion ignores it.
    read_pending_ = false;
    CloseSocket();
  }
  Trace("SOCKET_DISCONNECT_CLOSED");
  Unlock();
  // FreeConnections sets this flag so that the connection stays registered until its destructor
  // runs.
  if (!keep_registered_) {
    Trace("SOCKET_DISCONNECT_REMOVING");
    server_->RemoveFromLists(this);
  }
}

void TServerClientWinSocket::ScheduleRead() {
  AddRef();
  Lock();
  int error = 0;
  if (!read_pending_ && Connected()) {
    Trace("SOCKET_PROCESS_WAIT");
    read_pending_ = true;
    // The lock is held while arming, so a report that comes at once waits in Completion until
    // read_pending_ and selected_ are settled.
    error = server_->select_->ArmOnce(SocketHandle(), id_);
    if (error == 0) {
      selected_ = true;
      Trace("SOCKET_READ_SCHEDULLED");
    } else {
      read_pending_ = false;
      Trace("SOCKET_PROCESS_WAIT_ERROR");
    }
  }
  Unlock();
  // This may free the object, so the code after it uses only the local error.
  Release();
  if (error != 0) {
    static const std::string& prefix = LastingAnsi("Erro de Leitura ");
    throw ESocketError(prefix + std::to_string(error) + ", " + socket_trace::SystemMessage(error));
  }
}

void TServerClientWinSocket::Completion(bool failed) {
  Lock();
  if (!read_pending_) {  // cancelled after the report was taken
    Unlock();
    return;
  }
  if (failed) {
    Trace("SOCKET_IO_COMPLETION_CLOSE");
    read_pending_ = false;
    Unlock();
    // Nobody serves an idle connection: its service ends here.
    server_->DropSocket(this);
    return;
  }
  Unlock();
  if (!ReadyForService()) {
    // Only part of what the connection will need is there: it waits on, with no thread.
    Lock();
    // Cleared first, because ScheduleRead does nothing while a read is marked as pending.
    read_pending_ = false;
    Unlock();
    ScheduleRead();
    return;
  }
  Trace("SOCKET_IO_COMPLETION_PROCESS_START");
  ProcessReady();
}

// With an empty buffer, a read of 10 bytes may receive 300: it returns 10 and leaves 290. A
// following read of 400 returns those 290 without asking the socket for more, so callers must
// accept short counts. Direct reads happen only with an empty buffer, which keeps the bytes in
// order. A count of 0, or a negative one other than -1, gives 0.
int32_t TServerClientWinSocket::ReceiveBuf(void* buffer, int32_t count) {
  SocketLock lock(*this);
  if (ahead_end_ > ahead_at_) {
    if (count == -1) return 1;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)),
                                         ahead_end_ - ahead_at_);
    std::memcpy(buffer, ahead_.data() + ahead_at_, n);
    ahead_at_ += n;
    if (ahead_at_ == ahead_end_) ahead_at_ = ahead_end_ = 0;
    return static_cast<int32_t>(n);
  }
  if (count == -1 || count >= kDirectRead) return TCustomWinSocket::ReceiveBuf(buffer, count);
  if (count <= 0) return 0;
  if (ahead_.size() < kAheadChunk) ahead_.resize(kAheadChunk);
  const int32_t got =
      TCustomWinSocket::ReceiveBuf(ahead_.data(), static_cast<int32_t>(ahead_.size()));
  if (got <= 0) return got;
  const auto n = std::min(count, got);
  std::memcpy(buffer, ahead_.data(), static_cast<std::size_t>(n));
  ahead_at_ = static_cast<std::size_t>(n);
  ahead_end_ = static_cast<std::size_t>(got);
  if (ahead_at_ == ahead_end_) ahead_at_ = ahead_end_ = 0;
  return n;
}

bool TServerClientWinSocket::HasBuffered() {
  SocketLock lock(*this);
  return ahead_end_ > ahead_at_;
}

// The unread bytes move to the front, then the buffer grows by doubling: with a limit of 40000 its
// size goes 16384, 32768, 40000. If the buffer is already larger than the limit, one receive may
// bring more than the limit. Nothing waiting in the kernel counts as success.
bool TServerClientWinSocket::FillAhead(std::size_t limit) {
  SocketLock lock(*this);
  const int fd = SocketHandle();
  if (!Connected() || fd < 0) return false;
  if (ahead_at_ > 0) {
    std::memmove(ahead_.data(), ahead_.data() + ahead_at_, ahead_end_ - ahead_at_);
    ahead_end_ -= ahead_at_;
    ahead_at_ = 0;
  }
  while (ahead_end_ < limit) {
    if (ahead_.size() == ahead_end_) {
      ahead_.resize(std::min(std::max(ahead_.size() * 2, kAheadChunk), limit));
    }
    const ssize_t n = ::recv(fd, ahead_.data() + ahead_end_, ahead_.size() - ahead_end_,
                             MSG_DONTWAIT);
    if (n > 0) {
      // Worked out before ahead_end_ moves: with room for 16384 bytes, a receive of 500 ends the
      // loop and one of 16384 goes round again.
      const bool drained = static_cast<std::size_t>(n) < ahead_.size() - ahead_end_;
      ahead_end_ += static_cast<std::size_t>(n);
      // Less than the room there was: the kernel has nothing more right now.
      if (drained) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void TServerClientWinSocket::ProcessReady() {
  AddRef();
  Lock();
  read_pending_ = false;
  // A connection that a thread already serves is left to that thread, so two threads never get it
  // from here.
  const bool start = Connected() && thread_.load() == nullptr;
  Unlock();
  try {
    if (start) {
      Trace("SOCKET_PROCESS_START");
      server_->GetClientThread(this);
    }
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

bool TServerClientWinSocket::PeerClosed() {
  Lock();
  bool closed = !Connected();
  // Bytes still in the buffer count as not closed, even if the peer has gone, so that they can be
  // served first.
  if (!closed && ahead_end_ == ahead_at_) {
    char byte = 0;
    const ssize_t n = ::recv(SocketHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // The peek leaves the byte in place. Zero bytes means an orderly close; would-block and an
    // interrupted call mean that the connection is still open.
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  Unlock();
  return closed;
}

void TServerClientWinSocket::Event(TCustomWinSocket* socket, TSocketEvent event) {
  // Going through the thread lets a derived thread's ClientEvent see the event before the server's
  // handlers do.
  if (TServerClientThread* thread = thread_.load()) {
    thread->ClientEvent(event);
  } else {
    server_->ClientEvent(socket, event);
  }
}

void TServerClientWinSocket::Error(TCustomWinSocket* socket, TErrorEvent error, int32_t& code) {
  if (TServerClientThread* thread = thread_.load()) {
    thread->ClientError(error, code);
  } else {
    server_->ClientError(socket, error, code);
  }
}

}  // namespace qel
