/*
 * Exercises TCustomWinSocket over real loopback connections, with a raw client or listener playing
 * the peer. The receive tests rest on one convention: a positive result is a byte count, -1 a
 * time-out that leaves the connection open, and -2 a closed connection. Socket errors arrive as
 * ESocketError instead, after the error event has fired. The fixture gives its tests an accepted
 * connection, while the plain tests start from handle -1 and cover name lookup and listening.
 */
#include "wire/custom_win_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/ansi.h"
#include "wire/loopback_fixture.h"

namespace qel {
namespace {

using test::RawClient;
using test::RawListener;

// One connection on 127.0.0.1: a raw client and the accepted end in a TCustomWinSocket.
class CustomWinSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client can connect before Accept is called because the kernel queues the connection on
    // the listening socket, so one thread is enough for both ends.
    client_ = std::make_unique<RawClient>(listener_.Port());
    const int fd = listener_.Accept();
    ASSERT_GE(fd, 0);
    socket_ = std::make_unique<TCustomWinSocket>(fd);
  }

  RawListener listener_;
  std::unique_ptr<RawClient> client_;
  std::unique_ptr<TCustomWinSocket> socket_;
};

TEST_F(CustomWinSocketTest, ReceiveReturnsCountTimeoutOrClose) {
  char buffer[16] = {};
  client_->Send("hello");
  std::string got;
  // TCP keeps no message boundaries: "hello" may arrive in several pieces, so the loop gathers
  // until five bytes are there.
  while (got.size() < 5) {
    const int32_t n = socket_->ReceiveBuf(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "hello");

  socket_->SetTimeout(30);
  EXPECT_EQ(socket_->ReceiveBuf(buffer, sizeof buffer), -1);
  EXPECT_TRUE(socket_->Connected());

  client_->Close();
  EXPECT_EQ(socket_->ReceiveBuf(buffer, sizeof buffer), -2);
}

// A blocking socket waits in the kernel under its receive time-out option, which follows
// the connection's time-out as it changes: a shorter one is not kept after a longer one
// is set, nor the other way round, and 0 still means no limit.
TEST_F(CustomWinSocketTest, BlockingReceiveFollowsTheTimeoutAsItChanges) {
  using Clock = std::chrono::steady_clock;
  socket_->SetAsyncStyles(0);
  char buffer[16] = {};
  const auto timed_receive = [&](int32_t timeout) {
    socket_->SetTimeout(timeout);
    const auto start = Clock::now();
    const int32_t n = socket_->ReceiveBuf(buffer, sizeof buffer);
    return std::make_pair(n, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 Clock::now() - start).count());
  };
  // The lower bound catches a stale time-out: if 40 were still in force in the second round, the
  // wait would end far below 295. The 2000 of slack above allows for a busy machine.
  for (const int32_t timeout : {40, 300, 40}) {
    const auto [n, waited] = timed_receive(timeout);
    EXPECT_EQ(n, -1) << timeout;
    EXPECT_GE(waited, timeout - 5) << timeout;
    EXPECT_LT(waited, timeout + 2000) << timeout;
  }
  EXPECT_TRUE(socket_->Connected());

  // The data comes about 100 ms late, so a leftover limit of 40 would give -1 before it arrives,
  // and only an unlimited wait returns the 4 bytes.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client_->Send("late");
  });
  const auto [n, waited] = timed_receive(0);  // no limit: waits for the data
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the process.
  sender.join();
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_GE(waited, 50);

  client_->Send("now");
  EXPECT_EQ(timed_receive(40).first, 3);
  // With the data already consumed, the close must be reported as -2 at once and not be taken for
  // a time-out.
  client_->Close();
  EXPECT_EQ(timed_receive(40).first, -2);
}

TEST_F(CustomWinSocketTest, PeekReportsWaitingDataWithoutConsumingIt) {
  socket_->SetTimeout(30);
  // A null buffer with length -1 asks only whether data is waiting. The time-out set above makes
  // the empty case return -1 and not wait without limit.
  EXPECT_EQ(socket_->ReceiveBuf(nullptr, -1), -1);
  client_->Send("x");
  EXPECT_EQ(socket_->ReceiveBuf(nullptr, -1), 1);
  EXPECT_EQ(socket_->ReceiveBuf(nullptr, -1), 1);
  char byte = 0;
  EXPECT_EQ(socket_->ReceiveBuf(&byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  client_->Close();
  EXPECT_EQ(socket_->ReceiveBuf(nullptr, -1), -2);
}

TEST_F(CustomWinSocketTest, SendReachesPeerAndZeroBytesTestsTheConnection) {
  EXPECT_EQ(socket_->SendBuf("abc", 3), 3);
  EXPECT_EQ(client_->ReceiveExactly(3), "abc");
  // Sending zero bytes transmits nothing and reports the state: 0 while the socket is open, -2
  // once it is closed.
  EXPECT_EQ(socket_->SendBuf(nullptr, 0), 0);
  socket_->Close();
  EXPECT_FALSE(socket_->Connected());
  EXPECT_EQ(socket_->SocketHandle(), -1);
  EXPECT_EQ(socket_->SendBuf(nullptr, 0), -2);
  EXPECT_EQ(socket_->SendBuf("abc", 3), -2);
  char byte = 0;
  EXPECT_EQ(socket_->ReceiveBuf(&byte, 1), -2);
  EXPECT_TRUE(client_->SeesClose());
}

TEST_F(CustomWinSocketTest, ResetByPeerRaisesClosesAndFiresTheErrorEvent) {
  std::vector<TErrorEvent> errors;
  int events = 0;
  // The handler leaves the error code, passed by reference, unchanged, and the exception still
  // follows the event.
  socket_->SetOnErrorEvent(
      [&](TCustomWinSocket*, TErrorEvent error, int32_t&) { errors.push_back(error); });
  socket_->SetOnSocketEvent([&](TCustomWinSocket*, TSocketEvent event) {
    if (event == seDisconnect) ++events;
  });
  client_->Send("x");
  client_->Reset();
  char buffer[4];
  // The unread byte makes the reset arrive as an error rather than as end of data.
  try {
    // The receive that meets the reset throws and so leaves the loop; three receives without an
    // exception fail the test.
    for (int i = 0; i < 3; ++i) socket_->ReceiveBuf(buffer, sizeof buffer);
    FAIL() << "no error raised";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.what()),
              Ansi("Erro de socket: Connection reset by peer (104), na API 'recv'"));
  }
  // One error event and one disconnect event are expected for the reset. The socket is closed by
  // then, so a further receive returns -2 and does not raise again.
  EXPECT_EQ(errors, std::vector<TErrorEvent>{eeReceive});
  EXPECT_EQ(events, 1);
  EXPECT_FALSE(socket_->Connected());
  EXPECT_EQ(socket_->ReceiveBuf(buffer, sizeof buffer), -2);
}

TEST_F(CustomWinSocketTest, InterruptWakesABlockedReceive) {
  int32_t result = 0;
  std::thread reader([&] {
    char byte = 0;
    result = socket_->ReceiveBuf(&byte, 1);  // no time-out: waits for data or close
  });
  // Whether the reader is already blocked or not yet, it sees the connection shut down.
  socket_->Interrupt();
  // The join orders the reader's write to result before the check below, so a plain integer is
  // enough.
  reader.join();
  EXPECT_EQ(result, -2);
  EXPECT_TRUE(socket_->Connected());  // the handle is closed only by Disconnect
  socket_->Close();
  EXPECT_FALSE(socket_->Connected());
}

TEST_F(CustomWinSocketTest, KnowsBothAddresses) {
  EXPECT_EQ(socket_->GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(socket_->LocalPort(), listener_.Port());
  // After Close both getters give empty answers and do not raise.
  socket_->Close();
  EXPECT_EQ(socket_->GetRemoteAddress(), "");
  EXPECT_EQ(socket_->LocalPort(), 0);
}

// Names that need a name server are left out: tests reach no address but 127.0.0.1.
TEST(CustomWinSocket, LooksUpNumericNamesAndUnknownServices) {
  // The address comes back in network byte order, hence htonl on the loopback constant.
  EXPECT_EQ(TCustomWinSocket::LookupName("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(TCustomWinSocket::LookupService("no-such-service"), 0);
}

TEST(CustomWinSocket, ListensOnceOnTheAddressAsked) {
  TCustomWinSocket socket(-1);
  int listens = 0;
  socket.SetOnSocketEvent([&](TCustomWinSocket*, TSocketEvent event) {
    if (event == seListen) ++listens;
  });
  // Port 0 lets the system pick a free port, which LocalPort then reports; a fixed number could
  // clash with another process.
  socket.Listen("", "127.0.0.1", "", 0, 5);
  EXPECT_TRUE(socket.Connected());
  EXPECT_EQ(listens, 1);
  const int32_t port = socket.LocalPort();
  ASSERT_GT(port, 0);
  RawClient client(port);
  EXPECT_TRUE(client.Connected());
  try {
    socket.Listen("", "127.0.0.1", "", 0, 5);
    FAIL() << "listened twice";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Não é possível aguardar em um socket já aberto"));
  }
}

TEST(CustomWinSocket, ListenRefusesAddressesItCannotUse) {
  struct Case {
    const char* name;
    const char* address;
    const char* message;
  };
  const Case cases[] = {
      {"", "999.1.1.1", "Erro de socket: Invalid argument (22), na API 'inet_addr'"},
      {"", "192.0.2.1", "Erro de socket: Cannot assign requested address (99), na API 'bind'"},
  };
  for (const Case& c : cases) {
    TCustomWinSocket socket(-1);
    try {
      socket.Listen(c.name, c.address, "", 0, 5);
      ADD_FAILURE() << "listened on " << c.name << c.address;
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.what()), Ansi(c.message)) << c.name << c.address;
    }
    // A failed Listen must leave no half-open socket behind, even when bind was the step that
    // failed and a handle already existed.
    EXPECT_FALSE(socket.Connected());
    EXPECT_EQ(socket.SocketHandle(), -1);
  }
}

}  // namespace
}  // namespace qel
