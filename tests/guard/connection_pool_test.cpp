// The guard's connection pool and its seven connection functions over real sockets on
// loopback: reuse across calls, one connection per caller at a time, the goodbye "QELC"
// of a connection the pool closes, an idle connection the peer closed opened anew, the
// sweep of idle connections, and what a refused or closed connection answers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "guard/conn_impl.h"
#include "guard/connection_pool.h"
#include "guard/loopback_server.h"
#include "wire/client_conn.h"
#include "wire/socket_events.h"

namespace qel::test {
namespace {

// Tests TConnectionPool by itself first, then through the function table of GuardConnFunctions and
// through TClientConn, for which a TGuardConnections is set up beforehand. An acquire takes an
// idle connection to the same address or opens a new one; a release keeps it for the next caller
// or closes it. The server notices connects and closes in its own time, so its counters are mostly
// polled with Eventually.
TEST(ConnectionPoolTest, AReleasedConnectionIsUsedAgainForTheSameAddress) {
  LoopbackServer server;
  TConnectionPool pool;
  const TConnHandle first = pool.AcquireConnection(server.Address(), false);
  pool.ReleaseConnection(first);
  const TConnHandle second = pool.AcquireConnection(server.Address(), false);
  EXPECT_EQ(second, first);
  pool.ReleaseConnection(second);
  // Equal handles alone would not rule out a second connect behind the same handle; the server's
  // count does.
  EXPECT_TRUE(LoopbackServer::Eventually([&] { return server.Accepted() == 1; }));
  EXPECT_EQ(pool.Count(), 1);
}

TEST(ConnectionPoolTest, CallersAtOnceGetConnectionsOfTheirOwn) {
  LoopbackServer server;
  TConnectionPool pool;
  TConnHandle handles[2] = {0, 0};
  std::thread other([&] { handles[1] = pool.AcquireConnection(server.Address(), false); });
  handles[0] = pool.AcquireConnection(server.Address(), false);
  // The join comes before handles[1] is read, as the other thread writes it.
  other.join();
  EXPECT_NE(handles[0], handles[1]);
  pool.ReleaseConnection(handles[1]);
  // handles[0] is still in use, so the one just released is the only connection free to be handed
  // out.
  EXPECT_EQ(pool.AcquireConnection(server.Address(), false), handles[1]);
  EXPECT_TRUE(LoopbackServer::Eventually([&] { return server.Accepted() == 2; }));
  EXPECT_EQ(pool.Count(), 2);
}

TEST(ConnectionPoolTest, AddressesThatDifferInCaseNeverShareAConnection) {
  LoopbackServer server;
  TConnectionPool pool;
  const std::string lower = "localhost:" + std::to_string(server.Port());
  const std::string upper = "LOCALHOST:" + std::to_string(server.Port());
  // Released at once, so an idle connection is waiting when the other spelling is asked for. If
  // the two were taken as one address, it would be reused and the count would stay at 1.
  pool.ReleaseConnection(pool.AcquireConnection(lower, false));
  const TConnHandle other = pool.AcquireConnection(upper, false);
  pool.ReleaseConnection(other);
  EXPECT_EQ(pool.Count(), 2);
  EXPECT_TRUE(LoopbackServer::Eventually([&] { return server.Accepted() == 2; }));
}

TEST(ConnectionPoolTest, AConnectionBeyondThePoolSizeIsClosedWithTheGoodbyeOnRelease) {
  LoopbackServer server;
  TConnectionPool pool(4);
  std::vector<TConnHandle> handles;
  // The size doesn't limit how many connections are in use: the fifth is opened too, and the
  // surplus is closed only when they come back.
  for (int i = 0; i < 5; ++i) handles.push_back(pool.AcquireConnection(server.Address(), false));
  for (const TConnHandle handle : handles) pool.ReleaseConnection(handle);
  EXPECT_EQ(pool.Count(), 4);
  EXPECT_TRUE(LoopbackServer::Eventually([&] { return server.EndedWith("QELC") == 1; }));
  // Counts the ends with or without a goodbye, so the four kept connections are shown to be still
  // open.
  EXPECT_EQ(server.Ended(), 1);
}

TEST(ConnectionPoolTest, AnExclusiveConnectionIsNeverSharedAndClosedOnRelease) {
  LoopbackServer server;
  TConnectionPool pool;
  const TConnHandle exclusive = pool.AcquireConnection(server.Address(), true);
  // Asked for while the exclusive one is held. After both releases, only this one is left in the
  // pool.
  const TConnHandle shared = pool.AcquireConnection(server.Address(), false);
  EXPECT_NE(exclusive, shared);
  pool.ReleaseConnection(exclusive);
  pool.ReleaseConnection(shared);
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_TRUE(LoopbackServer::Eventually([&] { return server.EndedWith("QELC") == 1; }));
}

TEST(ConnectionPoolTest, TheSweeperClosesIdleConnectionsWithTheGoodbye) {
  LoopbackServer server;
  // The interval is static and so holds for the whole process; it is set back at the end, or later
  // tests would be swept at this pace.
  TConnectionPool::SetSweepInterval(100);
  {
    TConnectionPool pool(4, 300);
    const TConnHandle busy = pool.AcquireConnection(server.Address(), false);
    // The first connection is busy, so this opens a second one, which is idle from here on and is
    // the one to be swept.
    pool.ReleaseConnection(pool.AcquireConnection(server.Address(), false));
    EXPECT_TRUE(LoopbackServer::Eventually([&] { return pool.Count() == 1; }));
    EXPECT_TRUE(LoopbackServer::Eventually([&] { return server.EndedWith("QELC") == 1; }));
    // The connection in use is left alone.
    EXPECT_NE(pool.Find(busy), nullptr);
    pool.ReleaseConnection(busy);
  }
  TConnectionPool::SetSweepInterval(TConnectionPool::kSweepInterval);
}

TEST(ConnectionPoolTest, ARefusedAddressGivesNoConnectionAndKeepsNothing) {
  int port = 0;
  {
    LoopbackServer gone;
    port = gone.Port();
  }
  TGuardConnections connections;
  // Other items may be alive in the process, so the count is compared with its value before the
  // attempt; a failed item must not be left over.
  const int32_t live = TConnectionItem::LiveCount();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The function answers a failure with handle 0, while TClientConn below throws for the same
  // address.
  EXPECT_EQ(GuardConnFunctions().UseConn(address.c_str(), 0), 0u);
  EXPECT_EQ(connections.Pool().Count(), 0);
  EXPECT_EQ(TConnectionItem::LiveCount(), live);
  EXPECT_THROW(TClientConn(address, false), Exception);
}

// One connection through the guard's seven functions, to an echoing server.
class ConnectionFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = functions_.UseConn(server_.Address().c_str(), 0);
    ASSERT_NE(handle_, 0u);
    // Waits until the server has the connection, because the tests close it there by its index 0.
    ASSERT_TRUE(LoopbackServer::Eventually([&] { return server_.Accepted() == 1; }));
  }
  // Releases whatever handle_ holds by then, so a test that takes a new connection must store it
  // there.
  void TearDown() override { functions_.ReleaseConn(handle_); }

  LoopbackServer server_{true};
  TGuardConnections connections_;
  const TConnFunctions functions_ = GuardConnFunctions();
  TConnHandle handle_ = 0;
};

TEST_F(ConnectionFunctionsTest, BytesGoThereAndBack) {
  functions_.SetConnTimeout(handle_, 5000);
  EXPECT_EQ(functions_.WriteConn(handle_, "ping", 4), 4);
  // Four bytes without a closing NUL, so the comparison gives the length.
  char answer[4] = {};
  EXPECT_EQ(functions_.ReadConn(handle_, answer, 4), 4);
  EXPECT_EQ(std::string(answer, 4), "ping");
}

TEST_F(ConnectionFunctionsTest, AReadOnAConnectionThePeerClosedAnswersClosed) {
  server_.Close(0);
  functions_.SetConnTimeout(handle_, 5000);
  char byte = 0;
  EXPECT_EQ(functions_.ReadConn(handle_, &byte, 1), -2);
}

TEST_F(ConnectionFunctionsTest, AReadWithNothingSentAnswersTimeOut) {
  // The call answers the previous timeout: 0 at first, then the 100 just set.
  EXPECT_EQ(functions_.SetConnTimeout(handle_, 100), 0);
  EXPECT_EQ(functions_.SetConnTimeout(handle_, 100), 100);
  char byte = 0;
  EXPECT_EQ(functions_.ReadConn(handle_, &byte, 1), -1);
  EXPECT_EQ(functions_.ReadConn(handle_, nullptr, -1), -1);
}

TEST_F(ConnectionFunctionsTest, AnIdleConnectionThePeerClosedIsOpenedAnew) {
  // The connection has to be idle in the pool when the peer closes it. UseConn then must not hand
  // out the dead one; the second accept and the echo show that a working one took its place.
  functions_.ReleaseConn(handle_);
  server_.Close(0);
  handle_ = functions_.UseConn(server_.Address().c_str(), 0);
  ASSERT_NE(handle_, 0u);
  EXPECT_TRUE(LoopbackServer::Eventually([&] { return server_.Accepted() == 2; }));
  functions_.SetConnTimeout(handle_, 5000);
  EXPECT_EQ(functions_.WriteConn(handle_, "ping", 4), 4);
  char answer[4] = {};
  EXPECT_EQ(functions_.ReadConn(handle_, answer, 4), 4);
}

TEST(ConnectionPoolTest, ClientConnectionsOfTheProcessGoThroughTheGuardsPool) {
  LoopbackServer server(true);
  TGuardConnections connections;
  {
    // The client is told nothing of the pool, yet its connection is counted there. Leaving the
    // block gives it back, and the next client uses it again without a new connect.
    TClientConn conn(server.Address(), false);
    EXPECT_EQ(connections.Pool().Count(), 1);
    conn.SetTimeout(5000);
    EXPECT_EQ(conn.Write("abc", 3), 3);
    char answer[3] = {};
    EXPECT_EQ(conn.Read(answer, 3), 3);
  }
  { TClientConn again(server.Address(), false); }
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(connections.Pool().Count(), 1);
}

// An address fills either host or numeric; the other stays empty.
struct AddressCase {
  const char* name;
  const char* address;
  const char* host;
  const char* numeric;
  int32_t port;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class PooledAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PooledAddressTest, TheAddressTextNamesTheSocketsTarget) {
  const AddressCase& c = GetParam();
  // Making the item only reads the address and connects to nothing, so the hosts named here need
  // not exist.
  TConnectionItem item(c.address, false);
  EXPECT_EQ(item.Socket().Host(), c.host);
  EXPECT_EQ(item.Socket().Address(), c.numeric);
  EXPECT_EQ(item.Socket().Port(), c.port);
  EXPECT_EQ(item.Socket().ClientType(), ctBlocking);
}

// A missing port gives 6015, but one that can't be read gives 0 and not that default. Only a text
// with four numbers counts as numeric, so "10.0.5" is taken as a host name.
INSTANTIATE_TEST_SUITE_P(
    Addresses, PooledAddressTest,
    ::testing::Values(AddressCase{"NumericWithPort", "10.0.0.5:7000", "", "10.0.0.5", 7000},
                      AddressCase{"HostWithoutPort", "brokerhost", "brokerhost", "", 6015},
                      AddressCase{"UnreadablePort", "server:abc", "server", "", 0},
                      AddressCase{"TwoDotsIsAName", "10.0.5:7000", "10.0.5", "", 7000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
