// A client program's end after its broker went away: the connection pool says goodbye on
// the connections it still holds while the program's statics are going, and a goodbye that
// fails raises an error whose texts must still be there. The client runs as a child
// process under the sanitizers of the build, so that a use of freed memory ends it with a
// report instead of passing unseen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e/broker_fixture.h"
#include "foundation/process_output.h"

namespace qel::test {
namespace {

TEST(ClientExit, AClientWhoseBrokerWentAwayEndsWithoutAFault) {
  BrokerFolder folder;
  const std::string port = std::to_string(FreePort());
  auto broker = folder.Start({"-PORT", port, "-NOMSG"});
  ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED")) << folder.Stderr();

  testing::TempFolder scratch;
  const std::string errors = scratch / "client-stderr.txt";
  TProcess client;
  client.SetUsePipes(true);
  client.SetStopWait(5000);
  client.Start("/bin/sh",
               {"-c", "exec \"$0\" \"$@\" 2>" + testing::ShellQuoted(errors), QEL_POOL_EXIT_CLIENT,
                "127.0.0.1:" + port},
               "", true, false);
  ASSERT_EQ(ReadOutputLine(client, std::chrono::milliseconds(kPatienceMs)), "connected") << testing::ReadFile(errors);

  ASSERT_EQ(::kill(broker->ProcessId(), SIGKILL), 0);
  ASSERT_EQ(ExitCodeOf(*broker), 128 + SIGKILL);
  client.WriteInput("gone\n");
  client.CloseInput();
  EXPECT_EQ(ExitCodeOf(client), 0) << testing::ReadFile(errors);
  EXPECT_EQ(testing::ReadFile(errors), "");
}

}  // namespace
}  // namespace qel::test
