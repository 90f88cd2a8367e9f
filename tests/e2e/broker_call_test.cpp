// A client's package on the real broker's port: it reaches the request pipeline and comes
// back as the broker's reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "e2e/broker_fixture.h"
#include "server/wire_client_fixture.h"

namespace qel::test {
namespace {

TEST(BrokerCalls, UnknownMethodIsAnsweredOnTheBrokersPort) {
  BrokerFolder folder;
  const int32_t port = FreePort();
  auto broker = folder.Start({"-PORT", std::to_string(port), "-NOMSG"});
  ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED")) << folder.Stderr();

  FormShape form;
  form.fields = {{"CODE", 'N', 4, 0}};
  form.rows = {{IntValue(1)}};
  RequestSpec request;
  request.call_id = 4242;
  request.method = "sales.orders.nothing";
  request.form = RecordsetForm(form);
  WireClient client(port);
  const auto reply = client.Call(request, kPatienceMs);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, 2);
  EXPECT_EQ(reply->CallId(), 4242);
  EXPECT_EQ(reply->text,
            "(sales.orders.nothing) (Exception) \r\nInterface sales.orders.nothing n\xe3o "
            "encontrada no servidor");
  // A pooled client says goodbye and the broker closes the connection.
  ASSERT_TRUE(client.Send("QELC"));
  EXPECT_TRUE(client.SeesClose(kPatienceMs));

  ASSERT_EQ(::kill(broker->ProcessId(), SIGTERM), 0);
  EXPECT_EQ(ExitCodeOf(*broker), 0);
  EXPECT_EQ(folder.Stderr(), "");
}

// Bad bytes on one connection of the real program: garbage, a package cut short, a forged
// length, a connection reset halfway. The broker keeps serving a well-behaved client.
TEST(BrokerCalls, BadConnectionsLeaveTheOthersServed) {
  BrokerFolder folder;
  const int32_t port = FreePort();
  auto broker = folder.Start({"-PORT", std::to_string(port), "-NOMSG"});
  ASSERT_TRUE(folder.WaitForLine("BROKER_STARTED")) << folder.Stderr();

  FormShape form;
  form.fields = {{"CODE", 'N', 4, 0}};
  form.rows = {{IntValue(1)}};
  RequestSpec request;
  request.method = "sales.orders.nothing";
  request.form = RecordsetForm(form);
  const std::string package = Package({request});
  std::string forged = package;
  forged.replace(8, 4, "\xff\xff\xff\x7f");  // the header's length after marker 1002

  struct Misbehaviour {
    const char* what;
    std::string bytes;
    bool reset;
  };
  const Misbehaviour cases[] = {
      {"garbage", "\x01\x02\x03\x04PINGxyzw\x7f\x7f\x7f", false},
      {"cut short", package.substr(0, package.size() / 2), false},
      {"forged length", forged, false},
      {"reset halfway", package.substr(0, package.size() - 3), true},
  };
  for (const Misbehaviour& bad : cases) {
    WireClient client(port);
    ASSERT_TRUE(client.Send(bad.bytes)) << bad.what;
    if (bad.reset) {
      client.Reset();
    } else {
      client.Close();
    }
    WireClient good(port);
    const auto reply = good.Call(request, kPatienceMs);
    ASSERT_TRUE(reply.has_value()) << "after " << bad.what;
    EXPECT_EQ(reply->kind, 2) << bad.what;
  }

  ASSERT_EQ(::kill(broker->ProcessId(), SIGTERM), 0);
  EXPECT_EQ(ExitCodeOf(*broker), 0);
}

}  // namespace
}  // namespace qel::test
