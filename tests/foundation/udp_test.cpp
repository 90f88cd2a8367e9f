#include "foundation/udp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ansi.h"

namespace qel {
namespace {

constexpr int kUdpPatience = 5000;  // ms a test waits for a datagram that was sent

// A receiver bound to a free loopback-reachable port, and a sender aimed at it.
class UdpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_.SetTimeOut(kUdpPatience);
    receiver_.Bind();
    ASSERT_NE(receiver_.LocalPort(), 0);
    sender_.SetPort(receiver_.LocalPort());
  }

  void SendText(const std::string& text, const std::string& address = "127.0.0.1") {
    TUdpMsg message;
    message.SetAddress(address);
    message.SetText(text);
    sender_.Send(message);
  }

  TUdp receiver_;
  TUdp sender_;
};

TEST(Udp, StartsWithTheDefaults) {
  TUdp udp;
  EXPECT_EQ(udp.TimeOut(), 5000);
  EXPECT_EQ(udp.Port(), 0);
  EXPECT_EQ(udp.LocalPort(), 0);
}

TEST_F(UdpPair, DeliversTextWithTheSenderAddress) {
  SendText("hello");
  auto message = receiver_.Receive();
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->Received());
  EXPECT_EQ(message->Text(), "hello");
  EXPECT_EQ(message->PeerAddressText(), "127.0.0.1");
  EXPECT_EQ(message->PeerPort(), sender_.LocalPort());
}

TEST_F(UdpPair, ResolvesHostNames) {
  SendText("by name", "localhost");
  auto message = receiver_.Receive();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Text(), "by name");
}

TEST_F(UdpPair, SendFillsThePeerAddressEvenWithoutText) {
  TUdpMsg empty;
  empty.SetAddress("127.0.0.1");
  sender_.Send(empty);
  EXPECT_FALSE(empty.Received());
  EXPECT_EQ(empty.PeerAddressText(), "127.0.0.1");
  EXPECT_EQ(empty.PeerPort(), receiver_.LocalPort());
  SendText("after");
  auto message = receiver_.Receive();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Text(), "after");  // the empty message sent nothing
}

// The answer to a received message goes to where it came from, whatever the port of
// the answering TUdp.
TEST_F(UdpPair, RepliesGoBackToTheSender) {
  SendText("ping");
  auto question = receiver_.Receive();
  ASSERT_NE(question, nullptr);
  receiver_.SetPort(9);
  question->SetText("pong");
  receiver_.Send(*question);
  sender_.SetTimeOut(kUdpPatience);
  auto answer = sender_.Receive();  // the socket keeps the port it sent from
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Text(), "pong");
  EXPECT_EQ(answer->PeerPort(), receiver_.LocalPort());
}

TEST_F(UdpPair, ReadsAtMost512BytesOfADatagram) {
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += std::to_string(i % 10);
  SendText(text);
  auto message = receiver_.Receive();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Text(), text.substr(0, 512));
  SendText("next");
  message = receiver_.Receive();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->Text(), "next");  // the rest of the long one is gone
}

TEST_F(UdpPair, BindingTwiceChangesNothing) {
  const uint16_t port = receiver_.LocalPort();
  receiver_.SetPort(static_cast<uint16_t>(port == 65535 ? 65534 : port + 1));
  receiver_.Bind();
  EXPECT_EQ(receiver_.LocalPort(), port);
}

TEST_F(UdpPair, NothingWithinTheTimeOutGivesNull) {
  receiver_.SetTimeOut(100);
  EXPECT_EQ(receiver_.Receive(), nullptr);
  receiver_.SetTimeOut(0);
  EXPECT_EQ(receiver_.Receive(), nullptr);
}

// A service that stops cancels the receive of its thread: the receive ends with nothing,
// and so does every later one; a datagram that already waits is still read.
TEST_F(UdpPair, CancelledReceiveEndsAndStaysCancelled) {
  receiver_.SetTimeOut(10 * 60 * 1000);
  // Each receive runs on a thread of its own; one still waiting after the patience is
  // ended by a datagram, and counts as not ended.
  const auto receive = [this](const std::function<void()>& meanwhile) {
    std::promise<std::unique_ptr<TUdpMsg>> received;
    auto result = received.get_future();
    std::thread receiving([&] { received.set_value(receiver_.Receive()); });
    if (meanwhile) meanwhile();
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) SendText("release");
    receiving.join();
    return ended ? std::optional(result.get()) : std::nullopt;
  };
  auto first = receive([this] { receiver_.CancelReceive(); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, nullptr);
  auto later = receive({});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, nullptr);

  // On loopback the datagram is there once the send returns.
  SendText("waiting");
  auto waiting = receive({});
  ASSERT_TRUE(waiting.has_value());
  ASSERT_NE(*waiting, nullptr);
  EXPECT_EQ((*waiting)->Text(), "waiting");
}

TEST_F(UdpPair, UnconvertibleDottedAddressRaises) {
  for (const char* address : {"300.1.1.1", "1..2.3", "1.2.3."}) {
    try {
      SendText("x", address);
      FAIL() << address;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Ansi("Não foi possível converter o endereço IP ") + address +
                                 Ansi(" para sua representação numérica"));
      EXPECT_EQ(e.ClassName(), "Exception");
    }
  }
}

TEST(Udp, DottedAddresses) {
  const struct {
    const char* text;
    bool dotted;
  } cases[] = {
      {"127.0.0.1", true}, {"300.1.1.1", true},  {"1..2.3", true},     {"...", true},
      {"1.2.3", false},    {"1.2.3.4.5", false}, {"localhost", false}, {"1.2.3.a", false},
      {"", false},         {" 1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDottedAddress(c.text), c.dotted) << c.text;
}

TEST(Udp, HostAddressesEndWithTheLoopbackEntries) {
  std::string host = "localhost";
  std::string error = "stale";
  std::vector<std::string> list;
  ASSERT_TRUE(GetHostAddresses(host, error, list, true));
  EXPECT_EQ(error, "");
  EXPECT_EQ(host, "localhost");
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.front(), "127.0.0.1");
  EXPECT_EQ(list[list.size() - 2], "LOCALHOST");
  EXPECT_EQ(list.back(), "127.0.0.1");
}

TEST(Udp, EmptyHostNameStandsForThisHost) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string host;
  std::string error;
  std::vector<std::string> list{"kept"};
  GetHostAddresses(host, error, list, true);
  EXPECT_EQ(host, name);
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0], "kept");
  EXPECT_EQ(list[1], name);
  EXPECT_EQ(list[list.size() - 2], "LOCALHOST");
  EXPECT_EQ(list.back(), "127.0.0.1");
  // The local address is the first address of the same name, when it has one.
  const std::string local = TUdp::GetLocalAddress();
  if (list.size() > 4) {
    EXPECT_EQ(local, list[2]);
  }
}

}  // namespace
}  // namespace qel
