// In-process counter providers: which host and port find a registered service.
#include "foundation/local_counters.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(LocalCounters, ProviderAnswersItsHostAndTheLocalNamesOnItsPort) {
  TLocalCounters counters;
  TLocalCounter* provider = counters.Register(
      "SRV01", 6017, [](const std::string&, const std::string&, int32_t) { return 42; });
  // Host names match in any letter case, and an empty host counts as local.
  for (const char* host : {"srv01", "SRV01", "localhost", "LocalHost", "127.0.0.1", ""}) {
    const TCounterRequest request = counters.FindProvider(host, 6017);
    ASSERT_TRUE(request) << host;
    EXPECT_EQ(request("", "C", 0), 42);
  }
  // A right host on the wrong port finds nothing, and so does a foreign host on the right port.
  EXPECT_FALSE(counters.FindProvider("srv01", 6016));
  EXPECT_FALSE(counters.FindProvider("srv02", 6017));
  counters.Unregister(provider);
  EXPECT_FALSE(counters.FindProvider("srv01", 6017));
}

TEST(LocalCounters, FirstRegisteredWins) {
  TLocalCounters counters;
  counters.Register("a", 1, [](const std::string&, const std::string&, int32_t) { return 1; });
  counters.Register("b", 1, [](const std::string&, const std::string&, int32_t) { return 2; });
  // An empty host fits both providers on port 1, so the one registered earlier answers. Naming "b"
  // passes over the first, whose host differs.
  EXPECT_EQ(counters.FindProvider("", 1)("", "", 0), 1);
  EXPECT_EQ(counters.FindProvider("b", 1)("", "", 0), 2);
}

}  // namespace
}  // namespace qel
