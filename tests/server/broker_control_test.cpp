/*
 * Sends control messages to a broker control bound to a real server and checks the answer, the
 * server's paused state and the hooks that ran. The hooks write texts into events_, so both the
 * choice and the order of the hook calls can be compared as one list. Messages that reach the data
 * pool are seen through the call list of the fixture instead.
 */
#include "server/control/broker_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server.h"
#include "server/server_fixture.h"

namespace qel {
namespace {

class BrokerControlTest : public test::ServerFixture {
 protected:
  // Sends the message and answers the first integer afterwards.
  int32_t Send(TBrokerControl& control, int32_t message, int32_t answer = -7) {
    // The 99 is a marker: a message that wrote to its argument would fail here. In the same way an
    // answer still at -7 shows that the message gave none.
    int32_t argument = 99;
    control.Handle(message, answer, argument);
    EXPECT_EQ(argument, 99);
    return answer;
  }

  // The hooks capture the fixture, so the control must not outlive the test that made it.
  TBrokerControl MakeControl(TqelServer& server) {
    return TBrokerControl(
        server,
        TBrokerControlHooks{
            [this] { events_.push_back("stop"); }, [this] { events_.push_back("stop counters"); },
            [this] { events_.push_back("start counters"); },
            [this](bool paused) { events_.push_back(paused ? "show paused" : "show running"); }});
  }

  std::vector<std::string> events_;
};

TEST_F(BrokerControlTest, PauseAndResumeAnswerTheStateBefore) {
  TqelServer server;
  TBrokerControl control = MakeControl(server);
  EXPECT_EQ(Send(control, kControlPause), 0);
  EXPECT_TRUE(server.Paused());
  EXPECT_EQ(Send(control, kControlPause), 1);
  EXPECT_TRUE(server.Paused());
  EXPECT_EQ(Send(control, kControlResume), 1);
  EXPECT_FALSE(server.Paused());
  EXPECT_EQ(Send(control, kControlResume), 0);
  EXPECT_FALSE(server.Paused());
  // A repeated pause or resume runs its hooks again, so four messages leave eight entries, with
  // the counters hook before the display hook.
  EXPECT_EQ(events_, (std::vector<std::string>{"stop counters", "show paused", "stop counters",
                                               "show paused", "start counters", "show running",
                                               "start counters", "show running"}));
}

TEST_F(BrokerControlTest, StopOnlyCallsItsHook) {
  TqelServer server;
  TBrokerControl control = MakeControl(server);
  EXPECT_EQ(Send(control, kControlStop), -7);
  EXPECT_EQ(events_, std::vector<std::string>{"stop"});
  EXPECT_FALSE(server.Paused());
}

TEST_F(BrokerControlTest, StatusPacksRunningRequestsAndClients) {
  TqelServer server;
  TBrokerControl control = MakeControl(server);
  EXPECT_EQ(Send(control, kControlStatus), 0);
  for (int i = 0; i < 3; ++i) server.BeginRequest(false);
  int clients[2];
  server.AddConnectedClient(&clients[0]);
  server.AddConnectedClient(&clients[1]);
  // Three running requests go into the upper 16 bits and two clients into the lower 16, which
  // gives 0x00030002.
  EXPECT_EQ(Send(control, kControlStatus), 0x00030002);
  for (int i = 0; i < 3; ++i) server.EndRequest(false);
}

TEST_F(BrokerControlTest, FlushOfTheChangeLogGoesToTheDataPool) {
  TqelServer server;
  TBrokerControl control = MakeControl(server);
  // Drops the calls recorded while the server was made.
  ClearCalls();
  EXPECT_EQ(Send(control, kControlFlushChangeLog), -7);
  EXPECT_EQ(Calls(), std::vector<std::string>{"FlushChangeLogs"});
}

TEST_F(BrokerControlTest, OtherMessagesAreIgnored) {
  TqelServer server;
  TBrokerControl control = MakeControl(server);
  ClearCalls();
  for (int32_t message : {0, 19999, 20004, 20007, -20000}) EXPECT_EQ(Send(control, message), -7);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(BrokerControlTest, MissingHooksAreSkipped) {
  TqelServer server;
  TBrokerControl control(server, TBrokerControlHooks{});
  // Without hooks the paused state still changes: pause answers 0 and the resume after it answers
  // 1.
  EXPECT_EQ(Send(control, kControlPause), 0);
  EXPECT_EQ(Send(control, kControlResume), 1);
  Send(control, kControlStop);
}

}  // namespace
}  // namespace qel
