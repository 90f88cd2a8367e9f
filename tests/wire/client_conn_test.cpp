/*
 * Drives TClientConn against sockets the test itself holds open, so both ends of a connection can
 * be checked byte by byte. The fixture tests first connect to a plain listener, then take the
 * accepted end as a RawClient and compare what one side sends with what the other side sees. They
 * cover time-outs, closing, the pool of idle shared connections, reconnecting and failed connects.
 * The library loader is process-wide state: the test that replaces it has to put the default back
 * before it ends. The last test runs the pool against a real TServerSocket instead of the bare
 * listener.
 */
#include "wire/client_conn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/ansi.h"
#include "wire/conn_library.h"
#include "wire/loopback_fixture.h"
#include "wire/server_fixture.h"

namespace qel {
namespace {

using test::RawClient;
using test::RawListener;

// A client connection to a plain listener; peer_ is the accepted end.
class ClientConnTest : public ::testing::Test {
 protected:
  // The constructor connects before Accept is called, which works on one thread because the
  // listening socket queues the connection. A second call replaces peer_ and so drops the end
  // accepted before.
  std::unique_ptr<TClientConn> Connect(bool exclusive) {
    auto conn = std::make_unique<TClientConn>(listener_.Address(), exclusive);
    const int fd = listener_.Accept();
    EXPECT_GE(fd, 0);
    peer_ = std::make_unique<RawClient>(RawClient::Adopt{}, fd);
    return conn;
  }

  // Read may deliver fewer bytes than asked for, so the loop goes on until n are there. Zero or a
  // negative answer ends it early, and the shortened string then fails the caller's comparison
  // instead of hanging the test.
  std::string ReadExactly(TClientConn& conn, size_t n) {
    std::string bytes(n, '\0');
    size_t got = 0;
    while (got < n) {
      const int64_t r = conn.Read(bytes.data() + got, static_cast<int64_t>(n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
  }

  RawListener listener_;
  std::unique_ptr<RawClient> peer_;
};

TEST_F(ClientConnTest, ExchangesBytesAndReportsSilenceAndClose) {
  auto conn = Connect(true);
  EXPECT_EQ(conn->Write("abc", 3), 3);
  EXPECT_EQ(peer_->ReceiveExactly(3), "abc");
  peer_->Send("xyz");
  EXPECT_EQ(conn->SetTimeout(5000), 0);
  // A null buffer with length -1 only asks whether data is waiting. It answers 1 here and takes
  // nothing out, as the next line still reads all three bytes; with nothing waiting it answers -1
  // once the time-out has passed.
  EXPECT_EQ(conn->Read(nullptr, -1), 1);
  EXPECT_EQ(ReadExactly(*conn, 3), "xyz");

  // SetTimeout returns the value it replaces: 0 for the fresh connection above, 5000 here.
  EXPECT_EQ(conn->SetTimeout(30), 5000);
  char byte;
  EXPECT_EQ(conn->Read(&byte, 1), -1);
  EXPECT_EQ(conn->Read(nullptr, -1), -1);

  peer_->Close();
  // A closed peer gives -2, distinct from the -1 of a peer that is merely silent, so callers can
  // tell when waiting longer is pointless.
  EXPECT_EQ(conn->Read(&byte, 1), -2);
}

TEST_F(ClientConnTest, AfterDisconnectEveryOperationAnswersZero) {
  auto conn = Connect(true);
  conn->Disconnect();
  EXPECT_EQ(conn->Handle(), 0u);
  char byte;
  EXPECT_EQ(conn->Read(&byte, 1), 0);
  EXPECT_EQ(conn->Write("x", 1), 0);
  EXPECT_EQ(conn->SetTimeout(100), 0);
  // Reconnect does not revive a connection that was deliberately disconnected; the listener sees
  // no one within 50 ms.
  conn->Reconnect(1000);
  EXPECT_EQ(listener_.Accept(50), -1);  // no new connection
  // Lock follows a successful TryLock on the same thread and must not block, even though the
  // handle is gone.
  EXPECT_TRUE(conn->TryLock());
  conn->Lock();
  conn->Unlock();
  EXPECT_EQ(peer_->ReceiveExactly(4), "QELC");  // an exclusive connection says goodbye
  EXPECT_TRUE(peer_->SeesClose());
}

TEST_F(ClientConnTest, IdleSharedConnectionIsHandedOutAgain) {
  auto first = Connect(false);
  const TConnHandle handle = first->Handle();
  // Destroying a shared TClientConn leaves the socket open for the next one to the same address,
  // so the peer still counts as connected.
  first.reset();
  EXPECT_TRUE(peer_->Connected());

  TClientConn second(listener_.Address(), false);
  EXPECT_EQ(second.Handle(), handle);
  EXPECT_EQ(listener_.Accept(50), -1);  // the pooled connection, not a new one
  EXPECT_EQ(second.Write("same", 4), 4);
  EXPECT_EQ(peer_->ReceiveExactly(4), "same");

  // An exclusive connection is never shared.
  TClientConn exclusive(listener_.Address(), true);
  EXPECT_NE(exclusive.Handle(), handle);
  EXPECT_GE(listener_.Accept(), 0);
}

// The peer closes while the connection lies idle, so the second client has to notice this before
// reuse. The Accept that succeeds shows that a new connection was opened, and the bytes arrive
// there.
TEST_F(ClientConnTest, IdleConnectionThatThePeerClosedIsNotHandedOut) {
  auto first = Connect(false);
  first.reset();
  peer_->Close();
  TClientConn second(listener_.Address(), false);
  const int fd = listener_.Accept();
  ASSERT_GE(fd, 0);
  RawClient fresh(RawClient::Adopt{}, fd);
  EXPECT_EQ(second.Write("new!", 4), 4);
  EXPECT_EQ(fresh.ReceiveExactly(4), "new!");
}

TEST_F(ClientConnTest, ReconnectOpensANewConnectionAndKeepsTheTimeout) {
  auto conn = Connect(true);
  conn->SetTimeout(30);
  peer_->Close();
  char byte;
  EXPECT_EQ(conn->Read(&byte, 1), -2);
  // The close has already been reported as -2 at this point; Reconnect replaces the dead
  // connection inside the same object.
  conn->Reconnect(2000);
  const int fd = listener_.Accept();
  ASSERT_GE(fd, 0);
  RawClient fresh(RawClient::Adopt{}, fd);
  EXPECT_EQ(conn->Read(&byte, 1), -1);  // the 30 ms time-out still holds
  EXPECT_EQ(conn->Write("back", 4), 4);
  EXPECT_EQ(fresh.ReceiveExactly(4), "back");
}

TEST_F(ClientConnTest, UnreachableAddressIsReportedWithTheAddress) {
  // A port nobody listens on, a port that is no number and an empty host all end in the same
  // error, which repeats the address exactly as it was given.
  const std::string addresses[] = {
      "127.0.0.1:" + std::to_string(test::ClosedPort()),
      "127.0.0.1:abc",
      ":" + std::to_string(listener_.Port()),
  };
  for (const std::string& address : addresses) {
    try {
      TClientConn conn(address, false);
      ADD_FAILURE() << "connected to " << address;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Ansi("Não foi possível contectar a ") + address);
      EXPECT_EQ(e.ClassName(), "Exception");
    }
  }
}

TEST_F(ClientConnTest, MissingLibraryIsReportedAndTriedAgainNextTime) {
  const std::string missing = Ansi("Não foi possível carregar qelconn.dll");
  const TConnLibraryLoader loaders[] = {
      [](TConnFunctions&) { return false; },
      [](TConnFunctions& f) {  // one entry point missing
        f = SocketConnFunctions();
        f.ReadConn = nullptr;
        return true;
      },
  };
  // Both loaders count as a missing library: one reports failure, the other claims success but
  // leaves ReadConn null. Setting a loader makes the next connection load anew, so an earlier
  // failure does not stick.
  for (const auto& loader : loaders) {
    SetConnLibraryLoader(loader);
    try {
      TClientConn conn(listener_.Address(), true);
      ADD_FAILURE() << "connected without the library";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), missing);
    }
  }
  int loads = 0;
  SetConnLibraryLoader([&loads](TConnFunctions& f) {
    ++loads;
    f = SocketConnFunctions();
    return true;
  });
  {
    TClientConn one(listener_.Address(), true);
    TClientConn two(listener_.Address(), true);
  }
  EXPECT_EQ(loads, 1);
  // An empty loader brings the default back. It also drops the lambda above, which refers to the
  // local variable loads.
  SetConnLibraryLoader({});
  TClientConn built_in(listener_.Address(), true);
  EXPECT_NE(built_in.Handle(), 0u);
}

TEST(ConnAddress, SplitsHostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    bool numeric;
    int32_t port;
  };
  // Without a colon the port is 6015. A port that is not a number, is above 65535 or has more text
  // after it becomes 0, as in "server:80:90". Only four dotted parts count as numeric, so "1.2.3"
  // is treated as a name.
  const Case cases[] = {
      {"server", "server", false, 6015},      {"10.0.0.5:7000", "10.0.0.5", true, 7000},
      {"server:abc", "server", false, 0},     {"server:70000", "server", false, 0},
      {"server:80:90", "server", false, 0},   {"1.2.3:80", "1.2.3", false, 80},
      {"127.0.0.1", "127.0.0.1", true, 6015}, {"", "", false, 6015},
  };
  for (const Case& c : cases) {
    const TConnAddress parsed = ParseConnAddress(c.address);
    EXPECT_EQ(parsed.host, c.host) << c.address;
    EXPECT_EQ(parsed.numeric, c.numeric) << c.address;
    EXPECT_EQ(parsed.port, c.port) << c.address;
  }
}

TEST(ClientConnWithServer, PooledClientIsServedAgainByAnIdleServerConnection) {
  TServerSocket server;
  const int32_t port = test::StartServer(server, true, test::EchoFour);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (const char* request : {"one!", "two!", "3333"}) {
    TClientConn conn(address, false);
    conn.SetTimeout(5000);
    ASSERT_EQ(conn.Write(request, 4), 4);
    // The fifth byte stays zero and ends the text for EXPECT_STREQ.
    char reply[5] = {};
    int64_t got = 0;
    while (got < 4) {
      const int64_t n = conn.Read(reply + got, 4 - got);
      ASSERT_GT(n, 0);
      got += n;
    }
    EXPECT_STREQ(reply, request);
  }
  // Three clients came and went, yet the server holds one connection: each client went back to the
  // pool and the next one took it over.
  EXPECT_EQ(server.Socket().ActiveConnections(), 1);
}

}  // namespace
}  // namespace qel
