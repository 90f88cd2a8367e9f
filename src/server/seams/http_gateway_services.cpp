#include "server/seams/http_gateway_services.h"

namespace qel {
namespace {

// RegisteredGateway once at start, before other threads run; read-only afterwards.
std::unique_ptr<THttpGatewayFactory>& RegisteredGateway() {
  static std::unique_ptr<THttpGatewayFactory> factory;
  return factory;
}

}  // namespace

void RegisterHttpGatewayFactory(std::unique_ptr<THttpGatewayFactory> factory) {
  RegisteredGateway() = std::move(factory);
}

THttpGatewayFactory* HttpGatewayFactory() {
  return RegisteredGateway().get();
}

}  // namespace qel
