/*
 * Drives TServerConn over real loopback connections and pins down its results: a byte count, -1
 * when a time-out passes in silence, -2 when the connection is gone. Each test hands Run two
 * callbacks, the server side on a server thread and the client side on the test thread, which
 * report through locals of the test. Run waits for the server side to finish, so the expectations
 * after it read settled values. Where the two sides must act in a set order, a promise or a sleep
 * arranges it.
 */
#include "wire/server_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "wire/loopback_fixture.h"
#include "wire/server_client_win_socket.h"
#include "wire/server_fixture.h"

namespace qel {
namespace {

using test::RawClient;
using test::WaitUntil;

// Runs a server side against a raw client: the server side gets a TServerConn over the
// accepted connection on its client thread, the client side runs on the test thread.
class ServerConnTest : public ::testing::Test {
 protected:
  using ServerSide = std::function<void(TServerConn& conn)>;
  using ClientSide = std::function<void(RawClient& client)>;

  void Run(ServerSide server_side, ClientSide client_side) {
    // Shared, because the server keeps a copy of the body in its thread factory, and that copy can
    // outlive this call.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const int32_t port =
        test::StartServer(server_, false, [server_side, done](TServerClientThread& thread) {
          TServerConn conn(thread.ClientSocket());
          server_side(conn);
          done->set_value();
        });
    RawClient client(port);
    client_side(client);
    // The client is still in scope during this wait, so a server side that expects silence gets -1
    // and not the -2 of a closed peer. The promise also orders the threads: plain variables
    // written by the server side may be read afterwards.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  TServerSocket server_;
};

// Reads exactly n bytes or stops at the first result below 1.
std::string ReadExactly(TServerConn& conn, size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Asks only for the rest: if 2 of 5 bytes came first, the next call asks for 3 at offset 2.
    const int64_t r = conn.Read(bytes.data() + got, static_cast<int64_t>(n - got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

TEST_F(ServerConnTest, ReadGivesTheCountThenMinusOneWhenSilentThenMinusTwoWhenClosed) {
  std::string got;
  int64_t silent = 0, closed = 0;
  std::promise<void> read_silent;
  Run(
      [&](TServerConn& conn) {
        got = ReadExactly(conn, 5);
        conn.SetTimeout(30);
        char byte;
        silent = conn.Read(&byte, 1);
        // Set only after the silent read has timed out; a close that came earlier would turn the
        // expected -1 into -2.
        read_silent.set_value();
        conn.SetTimeout(5000);
        closed = conn.Read(&byte, 1);
      },
      [&](RawClient& client) {
        client.Send("hello");
        read_silent.get_future().wait_for(std::chrono::seconds(10));
        client.Close();
      });
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(silent, -1);
  EXPECT_EQ(closed, -2);
}

TEST_F(ServerConnTest, PeekDoesNotConsumeTheByteItReports) {
  int64_t peeked = 0, peeked_again = 0, read = 0, nothing_left = 0;
  char byte = 0;
  Run(
      [&](TServerConn& conn) {
        conn.SetTimeout(5000);
        // A null buffer with count -1 only looks: it gives 1 while a byte waits, however often it
        // is asked. The real read then takes the byte, and the last look times out with -1.
        peeked = conn.Read(nullptr, -1);
        peeked_again = conn.Read(nullptr, -1);
        read = conn.Read(&byte, 1);
        conn.SetTimeout(30);
        nothing_left = conn.Read(nullptr, -1);
      },
      [&](RawClient& client) { client.Send("x"); });
  EXPECT_EQ(peeked, 1);
  EXPECT_EQ(peeked_again, 1);
  EXPECT_EQ(read, 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(nothing_left, -1);
}

TEST_F(ServerConnTest, WithoutATimeoutReadWaitsForTheData) {
  int64_t read = 0;
  int32_t timeout = -1;
  Run(
      [&](TServerConn& conn) {
        timeout = conn.Socket()->Timeout();
        char byte;
        read = conn.Read(&byte, 1);
      },
      [&](RawClient& client) {
        // The delay lets the server side normally enter its read before there is data, so a
        // time-out of 0 has to mean waiting without limit, not returning at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.Send("x");
      });
  EXPECT_EQ(timeout, 0);
  EXPECT_EQ(read, 1);
}

TEST_F(ServerConnTest, WriteOfZeroBytesTestsTheConnection) {
  int64_t live = 0, written = 0, after_close = 0, read_after_close = 0;
  Run(
      [&](TServerConn& conn) {
        live = conn.Write(nullptr, 0);
        written = conn.Write("abc", 3);
        conn.Disconnect();
        after_close = conn.Write(nullptr, 0);
        char byte;
        read_after_close = conn.Read(&byte, 1);
      },
      [&](RawClient& client) {
        EXPECT_EQ(client.ReceiveExactly(3), "abc");
        EXPECT_TRUE(client.SeesClose());
      });
  EXPECT_EQ(live, 0);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(after_close, -2);
  EXPECT_EQ(read_after_close, -2);
}

TEST_F(ServerConnTest, BrokenConnectionReadsAsMinusTwoAndIsClosed) {
  int64_t read = 0;
  bool connected = true;
  Run(
      [&](TServerConn& conn) {
        conn.SetTimeout(5000);
        char byte;
        // One byte was sent, so at most one read gives 1; the reset may also overtake that byte.
        // Either way the loop stops at the first other result, which must be -2.
        for (int i = 0; i < 3; ++i) {
          read = conn.Read(&byte, 1);
          if (read != 1) break;
        }
        connected = conn.Socket()->Connected();
      },
      [&](RawClient& client) {
        client.Send("x");
        client.Reset();
      });
  EXPECT_EQ(read, -2);
  EXPECT_FALSE(connected);
}

TEST_F(ServerConnTest, BeforeWriteCanAbortTheWrite) {
  std::string aborted;
  int64_t allowed = 0;
  Run(
      [&](TServerConn& conn) {
        bool allow = false;
        conn.SetOnBeforeWrite([&](TServerConn& sender, bool& go_on) {
          EXPECT_EQ(&sender, &conn);
          go_on = allow;
        });
        try {
          conn.Write("no", 2);
        } catch (const Exception& e) {
          aborted = e.what();
        }
        allow = true;
        // The client's first two bytes must be "ok", which shows that the aborted write sent
        // nothing.
        allowed = conn.Write("ok", 2);
      },
      [&](RawClient& client) { EXPECT_EQ(client.ReceiveExactly(2), "ok"); });
  EXPECT_EQ(aborted, "Request aborted");
  EXPECT_EQ(allowed, 2);
}

TEST_F(ServerConnTest, SetTimeoutAnswersThePreviousOne) {
  std::vector<int32_t> previous;
  Run(
      [&](TServerConn& conn) {
        previous.push_back(conn.SetTimeout(50));
        previous.push_back(conn.SetTimeout(60000));
        previous.push_back(conn.SetTimeout(0));
      },
      [](RawClient&) {});
  EXPECT_EQ(previous, (std::vector<int32_t>{0, 50, 60000}));
}

TEST_F(ServerConnTest, LockIsReentrantAndKeepsOtherThreadsOut) {
  bool reentered = false, other_while_held = true, other_after = false;
  Run(
      [&](TServerConn& conn) {
        {
          TConnLock outer(conn);
          // The second hold by the same thread needs its own Unlock below; without it the lock
          // would still be held after outer ends, and the last TryLock would fail.
          reentered = conn.TryLock();
          std::thread([&] { other_while_held = conn.TryLock(); }).join();
          conn.Unlock();
        }
        std::thread([&] {
          other_after = conn.TryLock();
          if (other_after) conn.Unlock();
        }).join();
      },
      [](RawClient&) {});
  EXPECT_TRUE(reentered);
  EXPECT_FALSE(other_while_held);
  EXPECT_TRUE(other_after);
}

TEST_F(ServerConnTest, ReconnectDoesNothing) {
  int64_t written = 0;
  Run(
      [&](TServerConn& conn) {
        conn.Reconnect(5000);
        written = conn.Write("ok", 2);
        EXPECT_EQ(conn.Seek(10, SeekOrigin::kBeginning), 0);
      },
      [&](RawClient& client) { EXPECT_EQ(client.ReceiveExactly(2), "ok"); });
  EXPECT_EQ(written, 2);
}

}  // namespace
}  // namespace qel
