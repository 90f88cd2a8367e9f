// The TCP server as a component: the address, port or service to listen on, the server
// type and the thread cache, and the events, over one listening TServerWinSocket that it
// owns. Setting Active opens or closes the listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wire/server_win_socket.h"

namespace qel {

class TServerSocket {
 public:
  static constexpr int32_t kListenBacklog = 1000;

  TServerSocket();
  virtual ~TServerSocket();
  TServerSocket(const TServerSocket&) = delete;
  TServerSocket& operator=(const TServerSocket&) = delete;

  bool Active() const { return socket_->Connected(); }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // Address, Port and Service cannot change while the server is active.
  const std::string& Address() const { return address_; }
  void SetAddress(const std::string& value);
  int32_t Port() const { return port_; }
  void SetPort(int32_t value);
  const std::string& Service() const { return service_; }
  void SetService(const std::string& value);

  TServerType ServerType() const { return socket_->ServerType(); }
  void SetServerType(TServerType value) { socket_->SetServerType(value); }
  int32_t ThreadCacheSize() const { return socket_->ThreadCacheSize(); }
  void SetThreadCacheSize(int32_t value) { socket_->SetThreadCacheSize(value); }
  int32_t MaxThreads() const { return socket_->MaxThreads(); }
  void SetMaxThreads(int32_t value) { socket_->SetMaxThreads(value); }
  bool OverlappedRead() const { return socket_->OverlappedRead(); }
  void SetOverlappedRead(bool value) { socket_->SetOverlappedRead(value); }

  // The port the listener is bound to (useful after listening on port 0).
  int32_t LocalPort() const { return socket_->LocalPort(); }

  TServerSocketEvents& Events() { return socket_->Events(); }
  TServerWinSocket& Socket() { return *socket_; }

 private:
  void CheckInactive() const;

  std::string address_;
  std::string service_;
  int32_t port_ = 0;
  std::unique_ptr<TServerWinSocket> socket_;
};

}  // namespace qel
