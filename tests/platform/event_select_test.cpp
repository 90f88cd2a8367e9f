/*
 * Drives TEventSelect with a real TCP connection: the tests register the server end, act on the
 * client end and inspect what Wait reports. A report carries the token given at registration and a
 * flag for failure. ArmOnce gives a single report per arming, while Watch keeps reporting. The
 * fixture closes both sockets, so a test that closes the client itself sets client_ to -1 to
 * prevent a second close.
 */
#include "platform/event_select.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace qel::platform {
namespace {

// A connected TCP pair on 127.0.0.1: {client, server}.
std::pair<int, int> LoopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname then reads it back for the
  // connect.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake through the listen backlog, so one thread can connect first
  // and accept afterwards.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), len), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {client, server};
}

class EventSelectTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(client_, server_) = LoopbackPair(); }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    ::close(server_);
  }

  // Running out of time still counts as a successful Wait; the list simply comes back empty.
  std::vector<TSelectReport> WaitShort() {
    std::vector<TSelectReport> reports;
    EXPECT_TRUE(select_.Wait(reports, 50));
    return reports;
  }

  TEventSelect select_;
  int client_ = -1;
  int server_ = -1;
};

TEST_F(EventSelectTest, ArmedSocketReportsOnceUntilArmedAgain) {
  ASSERT_EQ(select_.ArmOnce(server_, 7), 0);
  EXPECT_TRUE(WaitShort().empty());
  ASSERT_EQ(::send(client_, "x", 1, 0), 1);
  std::vector<TSelectReport> reports;
  ASSERT_TRUE(select_.Wait(reports, 5000));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].token, 7u);
  EXPECT_FALSE(reports[0].failed);
  // The byte is still unread, yet the report does not repeat until the socket is re-armed.
  EXPECT_TRUE(WaitShort().empty());
  // Arming checks the present state, so the byte left unread is reported at once, now under the
  // new token 8.
  ASSERT_EQ(select_.ArmOnce(server_, 8), 0);
  reports = WaitShort();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].token, 8u);
}

TEST_F(EventSelectTest, ForgottenSocketReportsNothing) {
  ASSERT_EQ(select_.ArmOnce(server_, 7), 0);
  ASSERT_EQ(select_.Forget(server_), 0);
  ASSERT_EQ(::send(client_, "x", 1, 0), 1);
  EXPECT_TRUE(WaitShort().empty());
  EXPECT_EQ(select_.Forget(server_), 0);  // forgetting twice is harmless
}

TEST_F(EventSelectTest, ResetIsReportedAsFailure) {
  ASSERT_EQ(select_.ArmOnce(server_, 7), 0);
  // Linger switched on with a zero timeout makes close send a reset instead of an orderly end of
  // stream.
  const linger hard{1, 0};
  ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(client_);
  client_ = -1;
  std::vector<TSelectReport> reports;
  ASSERT_TRUE(select_.Wait(reports, 5000));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].failed);
}

TEST_F(EventSelectTest, OrderlyCloseIsReportedAsReadable) {
  ASSERT_EQ(select_.ArmOnce(server_, 7), 0);
  ::close(client_);
  client_ = -1;
  std::vector<TSelectReport> reports;
  ASSERT_TRUE(select_.Wait(reports, 5000));
  ASSERT_EQ(reports.size(), 1u);
  // End of stream counts as readable, not failed; a reader learns of it when its read returns zero
  // bytes.
  EXPECT_FALSE(reports[0].failed);
}

TEST_F(EventSelectTest, WakeIsReportedOnceAndResets) {
  select_.Wake();
  // Wakes that come before a Wait merge into one report, and that Wait uses it up.
  select_.Wake();
  std::vector<TSelectReport> reports = WaitShort();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].token, TEventSelect::kWakeToken);
  EXPECT_TRUE(WaitShort().empty());
}

TEST_F(EventSelectTest, WatchedListenerKeepsReporting) {
  ASSERT_EQ(select_.Watch(server_, 3), 0);
  ASSERT_EQ(::send(client_, "x", 1, 0), 1);
  EXPECT_EQ(WaitShort().size(), 1u);
  // Nothing has read the byte, so the watched socket is reported again without being registered
  // anew.
  EXPECT_EQ(WaitShort().size(), 1u);
  EXPECT_NE(select_.Watch(server_, 3), 0);  // already watched
}

}  // namespace
}  // namespace qel::platform
