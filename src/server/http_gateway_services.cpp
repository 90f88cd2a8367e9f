#include "server/http_gateway_services.h"

namespace qel {
namespace {

// Registered once at start, before other threads run; read-only afterwards.
std::unique_ptr<THttpGatewayFactory>& Registered() {
  static std::unique_ptr<THttpGatewayFactory> factory;
  return factory;
}

}  // namespace

void RegisterHttpGatewayFactory(std::unique_ptr<THttpGatewayFactory> factory) {
  Registered() = std::move(factory);
}

THttpGatewayFactory* HttpGatewayFactory() {
  return Registered().get();
}

}  // namespace qel
