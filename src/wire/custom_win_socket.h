// The socket base of the system's TCP classes: one socket handle with its lock, its
// time-out and its event hooks. Sends and receives answer the counts the connection
// layer relies on: the bytes moved, -1 when nothing moved within the time-out, -2 when
// the connection is closed; other failures close the socket and raise ESocketError.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "wire/socket_events.h"

namespace qel {

class TCustomWinSocket {
 public:
  // Asynchronous notification styles (bit mask).
  static constexpr int32_t asRead = 1, asWrite = 2, asOOB = 4, asAccept = 8, asConnect = 16,
                           asClose = 32;
  using TSocketEventHook = std::function<void(TCustomWinSocket* socket, TSocketEvent event)>;

  // Takes over an open handle (-1: none yet).
  explicit TCustomWinSocket(int handle);
  virtual ~TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  virtual void Accept(int handle);
  virtual void Disconnect(int handle);
  // Binds to the host name's address, else the dotted address, else every local address,
  // and listens with the backlog capped at 1000.
  virtual void Listen(const std::string& name, const std::string& address,
                      const std::string& service, int32_t port, int32_t backlog);

  void Close() { Disconnect(SocketHandle()); }
  // The socket's critical section (re-entrant).
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  bool TryLock() { return lock_.try_lock(); }

  // Count -1 asks whether data waits, without consuming it: 1 yes, -1 not within the
  // time-out, -2 closed.
  int32_t ReceiveBuf(void* buffer, int32_t count);
  // With `more`, the kernel may keep the bytes until the next send (at most 200 ms) and
  // put them in one segment with it.
  int32_t SendBuf(const void* buffer, int32_t count, bool more = false);

  // 0 switches the socket to blocking mode; any other mask to non-blocking.
  void SetAsyncStyles(int32_t mask);
  int32_t AsyncStyles() const { return async_styles_; }

  // Milliseconds applied to every send and receive; 0 means no limit.
  int32_t Timeout() const { return timeout_.load(); }
  void SetTimeout(int32_t milliseconds) { timeout_.store(milliseconds); }

  // The peer's dotted address; empty when not connected.
  std::string GetRemoteAddress();
  // The bound local port; 0 when not open.
  int32_t LocalPort();

  // First IPv4 address of a name in network byte order; 0 when it does not resolve.
  static uint32_t LookupName(const std::string& name);
  // The port of a "tcp" service; 0 when unknown.
  static int32_t LookupService(const std::string& service);

  int SocketHandle() const { return handle_.load(); }
  bool Connected() const { return connected_.load(); }

  // Shuts the connection down both ways without waiting for the lock, so that a thread
  // blocked in a send or a receive returns at once; Disconnect still closes the handle.
  void Interrupt();

  void SetOnSocketEvent(TSocketEventHook hook) { on_event_ = std::move(hook); }
  void SetOnErrorEvent(TSocketErrorEvent hook) { on_error_ = std::move(hook); }

 protected:
  virtual void Event(TCustomWinSocket* socket, TSocketEvent event);
  virtual void Error(TCustomWinSocket* socket, TErrorEvent error, int32_t& code);
  // The plain close: disconnect event, sending shut down, handle closed.
  void CloseSocket();
  // Takes over a handle this object opened itself (a client's connect); the previous
  // one must be closed already.
  void AttachHandle(int handle);

 private:
  // Waits up to the time-out for the socket to be ready; false when it was not.
  bool WaitReady(int fd, short events);
  // Sets the socket's own receive time-out to the connection's, once per change, so that
  // a receive that must wait does so in one system call.
  bool ArmReceiveTimeout(int fd, int32_t timeout);
  [[noreturn]] void Fail(int code, TErrorEvent error, const char* api);

  std::recursive_mutex lock_;
  std::mutex handle_mutex_;  // orders Interrupt against the close of the handle
  std::atomic<int> handle_;
  std::atomic<bool> connected_;
  std::atomic<int32_t> timeout_{0};
  int32_t receive_timeout_set_ = -1;  // the socket's receive time-out option; -1 unset
  int32_t async_styles_ = asRead | asWrite | asConnect | asClose;
  TSocketEventHook on_event_;
  TSocketErrorEvent on_error_;
};

}  // namespace qel
