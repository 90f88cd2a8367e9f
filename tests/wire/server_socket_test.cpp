/*
 * Tests the socket server through real clients: how connections, service threads and the thread
 * cache live and end. With overlapped reads an idle connection holds no thread and a thread is
 * taken per request; without them a thread stays with its connection until the service ends.
 * Server threads change the counts at their own pace, so the tests poll with WaitUntil, except
 * after Close, which must have ended the threads and freed the sockets by the time it returns.
 */
#include "wire/server_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "wire/loopback_fixture.h"
#include "wire/server_fixture.h"

namespace qel {
namespace {

using test::EchoFour;
using test::RawClient;
using test::StartServer;
using test::WaitUntil;

class ServerSocketTest : public ::testing::Test {
 protected:
  TServerWinSocket& Server() { return server_.Socket(); }

  // Sends a 4-byte request and expects it back.
  void Exchange(RawClient& client, const std::string& request) {
    client.Send(request);
    EXPECT_EQ(client.ReceiveExactly(request.size()), request);
  }

  // LiveCount belongs to the class, not to one server, so a socket left over anywhere in the
  // process keeps this false.
  bool AllSocketsFreed() { return TServerClientWinSocket::LiveCount() == 0; }

  TServerSocket server_;
  int32_t port_ = 0;
};

// Each request must find the thread of the one before back in the cache, hence the wait for one
// idle thread inside the loop. Without it the next request could arrive too early and start a
// second thread, and the final count of 1 would fail. The requests "1000" to "1039" are four
// characters long, as EchoFour needs.
TEST_F(ServerSocketTest, IdleConnectionsHoldNoThreadAndShareOneCachedThread) {
  port_ = StartServer(server_, true, EchoFour);
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  ASSERT_TRUE(WaitUntil([&] { return Server().ActiveConnections() == kClients; }));
  EXPECT_EQ(Server().ActiveThreads(), 0);
  EXPECT_EQ(TServerClientThread::LiveCount(), 0);

  for (int i = 0; i < kClients; ++i) {
    Exchange(*clients[i], std::to_string(1000 + i));
    ASSERT_TRUE(WaitUntil([&] { return Server().IdleThreads() == 1; })) << i;
  }
  EXPECT_EQ(Server().ActiveThreads(), 1);
  EXPECT_EQ(Server().ActiveConnections(), kClients);

  // A connection that waited idle after its first request is served again.
  Exchange(*clients[0], "more");
  Exchange(*clients[kClients - 1], "last");
}

// EchoFour returns after one request, and without overlapped reads that ends the connection too,
// so each client sees a close after its answer. Waiting for the idle thread before the second
// client connects lets it be reused, which keeps the thread count at 1.
TEST_F(ServerSocketTest, WithoutOverlappedReadsAThreadServesAConnectionToItsEnd) {
  port_ = StartServer(server_, false, EchoFour);
  RawClient first(port_);
  Exchange(first, "abcd");
  EXPECT_TRUE(first.SeesClose());
  ASSERT_TRUE(WaitUntil([&] { return Server().IdleThreads() == 1 && AllSocketsFreed(); }));

  RawClient second(port_);
  Exchange(second, "efgh");
  EXPECT_TRUE(second.SeesClose());
  ASSERT_TRUE(WaitUntil([&] { return Server().IdleThreads() == 1; }));
  EXPECT_EQ(Server().ActiveThreads(), 1);
}

TEST_F(ServerSocketTest, IdleConnectionClosedByItsPeerIsFreed) {
  port_ = StartServer(server_, true, EchoFour);
  const std::function<void(RawClient&)> endings[] = {
      [](RawClient& c) { c.Close(); },
      [](RawClient& c) { c.Reset(); },
      [](RawClient& c) {
        c.Send("ab");  // half a request, then gone
        c.Close();
      },
  };
  for (const auto& end : endings) {
    RawClient client(port_);
    // Without this wait the check for 0 connections below could pass before the server had even
    // accepted the client.
    ASSERT_TRUE(WaitUntil([&] { return Server().ActiveConnections() == 1; }));
    end(client);
    EXPECT_TRUE(WaitUntil([&] { return Server().ActiveConnections() == 0 && AllSocketsFreed(); }));
  }
}

TEST_F(ServerSocketTest, MisbehavingClientsDoNotStopTheOthers) {
  std::atomic<bool> refuse_next{true};
  server_.Events().OnAccept = [&](TCustomWinSocket*) {
    // The exchange gives true only once, so just the first connection is refused and later ones
    // are accepted.
    if (refuse_next.exchange(false)) throw ESocketError("refused");
  };
  port_ = StartServer(server_, true, EchoFour);

  RawClient refused(port_);
  EXPECT_TRUE(refused.SeesClose());
  RawClient slow(port_);
  slow.Send("a");  // a quarter of a request, then silence
  RawClient rude(port_);
  rude.Reset();
  RawClient gone(port_);
  gone.Send("ab");
  gone.Close();

  RawClient good(port_);
  // The slow client still occupies a thread in the middle of its request, so this answer has to
  // come from another one.
  Exchange(good, "good");
  slow.Send("bcd");
  EXPECT_EQ(slow.ReceiveExactly(4), "abcd");
  Exchange(good, "more");
  // Only slow and good remain; the refused, reset and half-finished connections must have left the
  // count.
  EXPECT_TRUE(WaitUntil([&] { return Server().ActiveConnections() == 2; }));
}

TEST_F(ServerSocketTest, IdleCachedThreadEndsAfterTheIdleTime) {
  Server().SetIdleThreadTimeout(50);
  port_ = StartServer(server_, true, EchoFour);
  RawClient client(port_);
  Exchange(client, "abcd");
  EXPECT_TRUE(WaitUntil([&] { return Server().ActiveThreads() == 0; }));
  // The connection outlives the thread that served it: this request arrives when no thread is left
  // and must get a new one.
  Exchange(client, "efgh");
}

TEST_F(ServerSocketTest, ThreadsBeyondTheCacheSizeEndAfterTheirService) {
  server_.SetThreadCacheSize(0);
  port_ = StartServer(server_, true, EchoFour);
  RawClient client(port_);
  // With a cache size of 0 the thread count falls back to 0 after each of the three requests,
  // while the one connection stays open throughout.
  for (const char* request : {"abcd", "efgh", "ijkl"}) {
    Exchange(client, request);
    EXPECT_TRUE(WaitUntil([&] { return Server().ActiveThreads() == 0; }));
  }
  EXPECT_TRUE(WaitUntil([] { return TServerClientThread::LiveCount() == 0; }));
  EXPECT_EQ(Server().ActiveConnections(), 1);
}

// State the service bodies of the stop test share with the test.
struct BusyState {
  std::atomic<bool> busy{false};
  std::atomic<int64_t> result{0};
};

TEST_F(ServerSocketTest, StopEndsThreadsBlockedInAReceive) {
  auto state = std::make_shared<BusyState>();
  port_ = StartServer(server_, false, [state](TServerClientThread& thread) {
    TServerClientWinSocket* socket = thread.ClientSocket();  // no time-out: waits for ever
    char byte = 0;
    socket->ReceiveBuf(&byte, 1);
    // Raised after the first byte has been read, so the test closes the server only once the
    // thread is at or about to enter its second receive, which has no data to return.
    state->busy = true;
    state->result = socket->ReceiveBuf(&byte, 1);
  });
  RawClient client(port_);
  client.Send("x");
  ASSERT_TRUE(WaitUntil([&] { return state->busy.load(); }));
  // The checks after Close do not poll: it has to wake the blocked receive with -2 and wait for
  // the thread to finish before returning.
  server_.Close();
  EXPECT_EQ(state->result.load(), -2);
  EXPECT_TRUE(client.SeesClose());
  EXPECT_EQ(Server().ActiveThreads(), 0);
  EXPECT_EQ(TServerClientThread::LiveCount(), 0);
  EXPECT_TRUE(AllSocketsFreed());
}

TEST_F(ServerSocketTest, StopClosesIdleConnectionsAndTheServerListensAgain) {
  port_ = StartServer(server_, true, EchoFour);
  RawClient busy_once(port_);
  Exchange(busy_once, "abcd");
  RawClient never_spoke(port_);
  ASSERT_TRUE(WaitUntil([&] { return Server().ActiveConnections() == 2; }));
  server_.Close();
  EXPECT_FALSE(server_.Active());
  EXPECT_TRUE(busy_once.SeesClose());
  EXPECT_TRUE(never_spoke.SeesClose());
  EXPECT_TRUE(AllSocketsFreed());
  EXPECT_EQ(TServerClientThread::LiveCount(), 0);

  server_.Open();
  ASSERT_TRUE(server_.Active());
  // The port setting is still 0, so reopening may yield another port than port_; it has to be
  // asked for again.
  RawClient again(server_.LocalPort());
  Exchange(again, "efgh");
}

TEST_F(ServerSocketTest, SettingsCannotChangeWhileActive) {
  port_ = StartServer(server_, true, EchoFour);
  const std::string locked = Ansi("Não é possível mudar um valor enquanto o socket está aberto");
  // Each entry differs from the current value, because setting an equal value is accepted even
  // while active. The port setting is 0 here, not the port_ the system chose, so port_ + 1 counts
  // as a change and the SetPort(0) further down does not.
  const std::function<void()> changes[] = {
      [&] { server_.SetPort(port_ + 1); },
      [&] { server_.SetAddress("0.0.0.0"); },
      [&] { server_.SetService("qel"); },
      [&] { server_.SetOverlappedRead(false); },
  };
  for (const auto& change : changes) {
    try {
      change();
      ADD_FAILURE() << "changed while active";
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.what()), locked);
    }
  }
  server_.SetPort(0);  // the same value changes nothing
  try {
    Server().Listen("", "127.0.0.1", "", 0, 5);
    ADD_FAILURE() << "listened twice";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Não é possível aguardar em um socket já aberto"));
  }
  server_.Close();
  server_.SetPort(port_ + 1);
  EXPECT_EQ(server_.Port(), port_ + 1);
}

TEST_F(ServerSocketTest, OnlyTheThreadBlockingTypeIsServed) {
  try {
    server_.SetServerType(stNonBlocking);
    FAIL() << "non-blocking type accepted";
  } catch (const ESocketError& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Servidor não bloqueante não é suportado"));
  }
  // The refused assignment must leave the earlier type in place.
  EXPECT_EQ(server_.ServerType(), stThreadBlocking);
}

// Counts of the events, shared with handlers that may outlive the test body.
struct EventCounts {
  // Atomic, because the handlers count on server threads while the test thread reads.
  std::atomic<int> listen{0}, accept{0}, disconnect{0}, connect{0}, client_disconnect{0},
      thread_start{0}, thread_end{0};
};

TEST_F(ServerSocketTest, EventsFollowTheConnectionAndTheThread) {
  auto counts = std::make_shared<EventCounts>();
  TServerSocketEvents& events = server_.Events();
  events.OnListen = [counts](TCustomWinSocket*) { ++counts->listen; };
  events.OnAccept = [counts](TCustomWinSocket*) { ++counts->accept; };
  events.OnDisconnect = [counts](TCustomWinSocket*) { ++counts->disconnect; };
  events.OnClientConnect = [counts](TCustomWinSocket*) { ++counts->connect; };
  events.OnClientDisconnect = [counts](TCustomWinSocket*) { ++counts->client_disconnect; };
  events.OnThreadStart = [counts](TServerClientThread*) { ++counts->thread_start; };
  events.OnThreadEnd = [counts](TServerClientThread*) { ++counts->thread_end; };
  port_ = StartServer(server_, false, EchoFour);
  EXPECT_EQ(counts->listen, 1);

  RawClient client(port_);
  Exchange(client, "abcd");
  EXPECT_TRUE(client.SeesClose());
  // The client can see the close before the disconnect event has been counted, so this one is
  // waited for; the events before it have then happened as well.
  ASSERT_TRUE(WaitUntil([&] { return counts->client_disconnect == 1; }));
  EXPECT_EQ(counts->accept, 1);
  EXPECT_EQ(counts->connect, 1);
  EXPECT_EQ(counts->thread_start, 1);
  EXPECT_EQ(counts->thread_end, 0);  // cached

  server_.Close();
  // Closing the server ends the cached thread, which moves this count from 0 to 1, and the
  // listening socket reports its own disconnect.
  EXPECT_EQ(counts->thread_end, 1);
  EXPECT_EQ(counts->disconnect, 1);
}

TEST_F(ServerSocketTest, DefaultServiceFiresReadEventsUntilThePeerCloses) {
  server_.Events().OnClientRead = [](TCustomWinSocket* socket) {
    char buffer[64];
    const int32_t n = socket->ReceiveBuf(buffer, sizeof buffer);
    // Once the peer has closed, the receive gives no positive count, so nothing is echoed; the
    // service then ends and its thread returns to the cache.
    if (n > 0) socket->SendBuf(buffer, n);
  };
  // With no body StartServer installs no thread factory, so the server's own thread class runs.
  // Two exchanges on one connection show that it keeps firing the read event.
  port_ = StartServer(server_, false, nullptr);
  RawClient client(port_);
  Exchange(client, "hello");
  Exchange(client, "again");
  client.Close();
  EXPECT_TRUE(WaitUntil([&] { return AllSocketsFreed() && Server().IdleThreads() == 1; }));
}

}  // namespace
}  // namespace qel
