// The built-in connection functions: blocking TCP connections to "host[:port]" (the
// broker's base port 6015 when no port is given). Connections that are not exclusive are
// kept in a small pool per address when released, at most four idle ones per address and
// none idle for longer than ten seconds, and are handed out again after a check that the
// peer has neither closed them nor left bytes unread. A connection closed by the pool
// says goodbye with the signature "QELC" first.
#pragma once

#include <cstdint>
#include <string>

#include "wire/conn_functions.h"

namespace qel {

class TCustomWinSocket;

inline constexpr int32_t kDefaultBrokerPort = 6015;

struct TConnAddress {
  std::string host;
  bool numeric = false;  // a dotted IPv4 address rather than a host name
  int32_t port = kDefaultBrokerPort;
};

// The host is what precedes the first ":"; the port is the number after it (0 when it
// cannot be read, so that the connection fails), else 6015.
TConnAddress ParseConnAddress(const std::string& address);

TConnFunctions SocketConnFunctions();

// A blocking TCP connection to the target, with TCP_NODELAY, made within the time-out
// (0: no limit of ours). Raises ESocketError ("Não foi especificado endereço" without a
// host, the "connect" text when it cannot be reached). A name that does not resolve
// fails rather than reach 0.0.0.0, which is this machine.
int OpenTcpConnection(const TConnAddress& target, int32_t timeout_ms);

// True when an idle connection can carry a new exchange: still open, and nothing unread
// (a peer that closed it, or stray bytes, make it unusable). Does not wait.
bool IdleConnectionUsable(TCustomWinSocket& socket);

}  // namespace qel
