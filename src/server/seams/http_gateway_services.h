// What the broker's main block needs of the HTTP gateway, declared here so that the
// program starts and stops the gateway before that subsystem exists in a build: the
// gateway registers its factory when the program starts. Without one the broker reserves
// no URLs and runs without HTTP.
#pragma once

#include <cstdint>
#include <memory>

namespace qel {

class TqelServer;

// A running gateway; freeing it stops it.
class THttpGateway {
 public:
  virtual ~THttpGateway() = default;
  // Answers requests from now on; until then its ports hold the connections that come.
  virtual void Serve() {}
  // The broker is stopping: new requests are answered 503 at once with "Retry-After",
  // and so are the calls running now that fail, while they finish.
  virtual void BeginStop() {}
};

class THttpGatewayFactory {
 public:
  virtual ~THttpGatewayFactory() = default;

  // Reserves the gateway's URL prefixes on the HTTP port and the secure port.
  virtual void RegisterUrls(int32_t http_port, int32_t secure_port) = 0;
  // Makes the gateway over the server and opens its ports, on the server's listener port
  // plus 2 and plus 3, unless the gateway's own configuration names others; it answers
  // once Serve is called, when the server runs. Raises when a port it is to open cannot be
  // opened (taken by another program, say).
  virtual std::unique_ptr<THttpGateway> Create(TqelServer& server) = 0;
};

inline constexpr int32_t kHttpPortOffset = 2;
// The secure port follows the listener's too, so that brokers of one machine on different
// ports do not meet on it (and a user without privileges can open it).
inline constexpr int32_t kHttpsPortOffset = 3;

// Installs the gateway of the process (replacing any earlier one).
void RegisterHttpGatewayFactory(std::unique_ptr<THttpGatewayFactory> factory);
// The registered factory, or none.
THttpGatewayFactory* HttpGatewayFactory();

}  // namespace qel
