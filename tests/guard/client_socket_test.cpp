// The client socket component over real sockets on loopback: what may change while it is
// open, and how an open without a place to go, or to a name that does not resolve, fails.
#include <gtest/gtest.h>

#include <string>

#include "foundation/ansi.h"
#include "guard/client_socket.h"
#include "guard/loopback_server.h"

namespace qel::test {
namespace {

// Runs TClientSocket against a LoopbackServer in the same process and compares the error texts.
// FailureOf gives the text of an ESocketError, or an empty string when the action went through;
// another kind of exception passes on and fails the test. The fixture's tests start with an open
// connection, the plain ones with a closed socket.
std::string FailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ESocketError& error) {
    // The expected texts are UTF-8 literals with accents, so the ANSI message is converted before
    // it is compared.
    return AnsiToUtf8(error.what());
  }
  return {};
}

class OpenClientSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_.SetHost("localhost");
    socket_.SetPort(server_.Port());
    socket_.SetClientType(ctBlocking);
    socket_.Open();
    ASSERT_TRUE(socket_.Active());
  }

  // Declared before the socket and so destroyed after it: the client goes while its server still
  // stands.
  LoopbackServer server_;
  TClientSocket socket_;
};

TEST_F(OpenClientSocketTest, TheSameValuesChangeNothingWhileOpen) {
  // Host names are compared without case, and the spelling set first stays.
  EXPECT_EQ(FailureOf([&] { socket_.SetHost("LOCALHOST"); }), "");
  EXPECT_EQ(socket_.Host(), "localhost");
  EXPECT_EQ(FailureOf([&] { socket_.SetPort(server_.Port()); }), "");
  EXPECT_EQ(FailureOf([&] { socket_.SetClientType(ctBlocking); }), "");
}

TEST_F(OpenClientSocketTest, OtherValuesAreRefusedWhileOpen) {
  const std::string refused = "Não é possível mudar um valor enquanto o socket está aberto";
  EXPECT_EQ(FailureOf([&] { socket_.SetHost("otherhost"); }), refused);
  EXPECT_EQ(FailureOf([&] { socket_.SetAddress("127.0.0.2"); }), refused);
  EXPECT_EQ(FailureOf([&] { socket_.SetPort(server_.Port() + 1); }), refused);
  EXPECT_EQ(FailureOf([&] { socket_.SetService("ftp"); }), refused);
  EXPECT_EQ(FailureOf([&] { socket_.SetClientType(ctNonBlocking); }), refused);
  // The same SetHost passes once the socket is closed, so the refusal hangs on the open state and
  // not on the value.
  socket_.Close();
  EXPECT_FALSE(socket_.Active());
  EXPECT_EQ(FailureOf([&] { socket_.SetHost("otherhost"); }), "");
}

TEST_F(OpenClientSocketTest, OpeningAnOpenSocketIsRefused) {
  EXPECT_EQ(FailureOf([&] { socket_.Socket().Open("localhost", "", "", server_.Port()); }),
            "Socket já aberto");
}

TEST_F(OpenClientSocketTest, BytesGoBothWaysAndAClosedPeerShows) {
  EXPECT_EQ(socket_.Socket().SendBuf("hello", 5), 5);
  // The bytes arrive in their own time, so the server is polled. Index 0 is its first connection.
  EXPECT_TRUE(LoopbackServer::Eventually([&] { return server_.Received(0) == "hello"; }));
  socket_.Socket().SetTimeout(100);
  // -1 means the time ran out, -2 that the peer closed. The first wait runs its full length and is
  // kept short; the second ends when the close arrives, so its long limit costs nothing.
  EXPECT_EQ(PeekWaiting(socket_.Socket()), -1);
  server_.Close(0);
  socket_.Socket().SetTimeout(5000);
  EXPECT_EQ(PeekWaiting(socket_.Socket()), -2);
}

TEST(ClientSocketTest, OpeningWithoutHostOrAddressIsRefused) {
  TClientSocket socket;
  socket.SetPort(6015);
  EXPECT_EQ(FailureOf([&] { socket.Open(); }), "Não foi especificado endereço");
  EXPECT_FALSE(socket.Active());
}

TEST(ClientSocketTest, AHostThatDoesNotResolveFailsWithoutReachingThisMachine) {
  LoopbackServer server;
  TClientSocket socket;
  // The ending .invalid is reserved and never resolves. The port is that of a live server, so
  // falling back to this machine would show up as an accepted connection.
  socket.SetHost("no-such-host.invalid");
  socket.SetPort(server.Port());
  EXPECT_NE(FailureOf([&] { socket.Open(); }).find("Erro de socket"), std::string::npos);
  EXPECT_FALSE(socket.Active());
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(ClientSocketTest, ARefusedConnectFailsWithTheConnectText) {
  int port = 0;
  {
    // The server is gone at the end of the block, which leaves a port number nobody listens on.
    LoopbackServer gone;
    port = gone.Port();
  }
  TClientSocket socket;
  socket.SetAddress("127.0.0.1");
  socket.SetPort(port);
  EXPECT_NE(FailureOf([&] { socket.Open(); }).find("na API 'connect'"), std::string::npos);
  EXPECT_FALSE(socket.Active());
}

}  // namespace
}  // namespace qel::test
