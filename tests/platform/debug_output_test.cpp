/*
 * Checks that debug text goes to whichever sink is installed at the moment of the call.
 */
#include "platform/debug_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::platform {
namespace {

TEST(DebugOutput, TextsReachTheInstalledSinkOnly) {
  OutputDebugText("before any sink");
  std::vector<std::string> seen;
  const DebugSink previous =
      SetDebugSink([&seen](const std::string& text) { seen.push_back(text); });
  OutputDebugText("unknown type");
  // Putting the previous sink back also matters for lifetime, because the lambda refers to the
  // local vector.
  const DebugSink mine = SetDebugSink(previous);
  OutputDebugText("after removal");
  EXPECT_EQ(seen, std::vector<std::string>{"unknown type"});
  EXPECT_TRUE(mine);
}

}  // namespace
}  // namespace qel::platform
