// The client half of the system's TCP socket classes: the component the guard's
// connection pool opens its connections with. TClientSocket keeps where to connect
// (a host name or a dotted address, a port or a service name) and whether the socket
// blocks; its one TClientWinSocket does the connect. Changing where to connect while the
// socket is open is refused. Without a desktop there is no window to notify a
// non-blocking socket's connect: every open completes (or fails) before it returns,
// within the connect time-out, and only the blocking mode of reads and writes differs.
#pragma once

#include <cstdint>
#include <string>

#include "wire/custom_win_socket.h"
#include "wire/socket_events.h"

namespace qel {

enum TClientType : int32_t { ctNonBlocking = 0, ctBlocking = 1 };

class TClientWinSocket : public TCustomWinSocket {
 public:
  // How long an open waits for the peer to take the connection.
  static constexpr int32_t kConnectTimeout = 15000;

  TClientWinSocket() : TCustomWinSocket(-1) {}

  TClientType ClientType() const { return client_type_; }
  // Raises ESocketError while connected (unless the type stays the same).
  void SetClientType(TClientType type);

  // Connects to the host (resolved) or else the dotted address, at the service's port or
  // else the port. Raises ESocketError "Socket já aberto" when connected, "Não foi
  // especificado endereço" without host and address, and the "connect" text when the
  // peer cannot be reached.
  void Open(const std::string& host, const std::string& address, const std::string& service,
            int32_t port);

 private:
  TClientType client_type_ = ctNonBlocking;
};

class TClientSocket {
 public:
  TClientSocket() = default;
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  bool Active() const { return socket_.Connected(); }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  const std::string& Address() const { return address_; }
  const std::string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  const std::string& Service() const { return service_; }
  // A value equal to the current one (names without regard to case) changes nothing;
  // another one while the socket is open raises ESocketError.
  void SetAddress(const std::string& address);
  void SetHost(const std::string& host);
  void SetPort(int32_t port);
  void SetService(const std::string& service);

  TClientType ClientType() const { return socket_.ClientType(); }
  void SetClientType(TClientType type) { socket_.SetClientType(type); }

  TClientWinSocket& Socket() { return socket_; }

 private:
  void CheckInactive() const;

  std::string address_;
  std::string host_;
  int32_t port_ = 0;
  std::string service_;
  TClientWinSocket socket_;
};

// Whether a byte waits on the socket (a peek within its time-out): 1 yes, -1 not in
// time, -2 closed.
int32_t PeekWaiting(TCustomWinSocket& socket);

}  // namespace qel
