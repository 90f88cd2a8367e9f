// One accepted connection of the socket server. It is reference-counted: the server
// holds one reference for as long as it serves the connection, and whoever works on it
// holds another for the time of the work; the last release after the close frees it.
// Between requests, in overlapped-read mode, the connection waits in the server's event
// selection with no thread of its own, and its next data makes a cached thread take it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "wire/custom_win_socket.h"

namespace qel {

class TServerWinSocket;
class TServerClientThread;

class TServerClientWinSocket : public TCustomWinSocket {
 public:
  // Registers the connection with its server (which must outlive it).
  TServerClientWinSocket(int handle, TServerWinSocket* server);

  void AddRef();
  void Release();

  // Closes the connection, cancelling its pending read, and leaves the server's lists.
  void Disconnect(int handle) override;

  // Arms the wait for the next data of an idle connection (overlapped-read mode).
  void ScheduleRead();
  // The connection has data (or was closed): hands it to a thread unless one serves it.
  void ProcessReady();

  // True when the peer has closed its side and nothing is left to read.
  bool PeerClosed();

  // A receive that takes what the read-ahead buffer holds first. Small reads fill the
  // buffer with whatever one receive brings, so the items of a package cost one system
  // call together; count -1 asks whether data waits, the buffer included.
  int32_t ReceiveBuf(void* buffer, int32_t count);
  // Bytes waiting in the read-ahead buffer.
  bool HasBuffered();

  TServerWinSocket* ServerWinSocket() const { return server_; }
  TServerClientThread* ServerClientThread() const { return thread_.load(); }
  uint64_t Id() const { return id_; }
  int32_t RefCount() const { return ref_count_.load(); }
  bool ReadPending();

  // Connection objects alive in the process.
  static int32_t LiveCount();

 protected:
  ~TServerClientWinSocket() override;
  void Event(TCustomWinSocket* socket, TSocketEvent event) override;
  void Error(TCustomWinSocket* socket, TErrorEvent error, int32_t& code) override;

  // Asked on the event thread when the armed wait of an idle connection reports data:
  // true hands the connection to a thread now, false arms the wait again.
  virtual bool ReadyForService() { return true; }
  // Moves what the kernel already holds into the read-ahead buffer, without waiting,
  // until the buffer holds limit bytes. False when the connection was found closed or
  // broken. Under the socket's lock.
  bool FillAhead(std::size_t limit);
  // Called by the thread that serves the connection before it lets the connection go
  // while its next package is already there (read ahead) and other connections wait for
  // a thread: the connection goes to the back of their queue rather than back to the
  // event selection, which would not report bytes already read.
  void YieldReady() { yield_ready_.store(true); }
  // What the read-ahead buffer holds; under the socket's lock.
  std::string_view Buffered() const {
    return std::string_view(ahead_.data() + ahead_at_, ahead_end_ - ahead_at_);
  }

 private:
  friend class TServerWinSocket;
  friend class TServerClientThread;

  // Takes a reference unless the count already fell to 0 (the object is going away).
  bool TryAddRef();
  // Runs on the accept thread when the armed wait reports.
  void Completion(bool failed);

  TServerWinSocket* const server_;
  const uint64_t id_;
  std::atomic<TServerClientThread*> thread_{nullptr};
  std::atomic<int32_t> ref_count_{0};
  std::atomic<bool> yield_ready_{false};
  bool keep_registered_ = false;
  bool read_pending_ = false;  // under the socket's lock
  bool selected_ = false;      // the handle is in the server's event selection; same lock
  std::vector<char> ahead_;    // the read-ahead buffer; same lock
  std::size_t ahead_at_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace qel
