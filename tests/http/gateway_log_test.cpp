/*
 * Checks which configuration file is chosen: the shared one in the program folder if it exists,
 * otherwise the program's own path with ".conf" added.
 */
#include "http/gateway_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/program.h"

namespace qel {
namespace {

TEST(GatewayConfigFileName, SharedFileFirstThenTheProgramsOwn) {
  const std::string shared = platform::ProgramFolder() + "qelODataGateway.conf";
  ::unlink(shared.c_str());
  EXPECT_EQ(GatewayConfigFileName(), platform::ProgramPath() + ".conf");
  { std::ofstream(shared) << "<config/>"; }
  EXPECT_EQ(GatewayConfigFileName(), shared);
  ::unlink(shared.c_str());
}

}  // namespace
}  // namespace qel
