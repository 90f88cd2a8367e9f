/*
 * Checks that one gateway factory can be registered, found, called and removed again, with ports
 * worked out from the server's port.
 */
#include "server/seams/http_gateway_services.h"

#include <gtest/gtest.h>

#include <memory>

namespace qel {
namespace {

class NoteFactory final : public THttpGatewayFactory {
 public:
  void RegisterUrls(int32_t http_port, int32_t secure_port) override {
    ports_ = {http_port, secure_port};
  }
  std::unique_ptr<THttpGateway> Create(TqelServer&) override { return nullptr; }
  std::pair<int32_t, int32_t> ports_{0, 0};
};

TEST(HttpGatewayServices, RegistryHoldsOneFactory) {
  EXPECT_EQ(HttpGatewayFactory(), nullptr);
  auto factory = std::make_unique<NoteFactory>();
  // Taken before the move, which leaves the unique_ptr empty.
  NoteFactory* registered = factory.get();
  RegisterHttpGatewayFactory(std::move(factory));
  EXPECT_EQ(HttpGatewayFactory(), registered);
  HttpGatewayFactory()->RegisterUrls(6015 + kHttpPortOffset, 6015 + kHttpsPortOffset);
  // The offsets are 2 and 3, so port 6015 gives 6017 for plain and 6018 for secure requests.
  EXPECT_EQ(registered->ports_, std::make_pair(6017, 6018));
  RegisterHttpGatewayFactory(nullptr);
  EXPECT_EQ(HttpGatewayFactory(), nullptr);
}

}  // namespace
}  // namespace qel
