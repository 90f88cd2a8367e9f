#include "server/port/socket_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/byte_stream.h"
#include "server/port/basic_pack_server_client.h"
#include "server/listener_fixture.h"
#include "server/wire_client_fixture.h"
#include "wire/package.h"
#include "wire/package_reader.h"

namespace qel {
namespace {

using test::WaitUntil;
using test::WireClient;

// What the stand-in request handlers of a listener saw.
struct ListenerSeen {
  // Atomic because handlers write these from the listener's threads while the test thread polls
  // them.
  std::atomic<int> packages{0};
  std::atomic<int> handlers_made{0};
  // Only compared as an address, never dereferenced, so it may outlive the handler.
  std::atomic<const void*> last_handler{nullptr};
  std::atomic<bool> block_until_cancelled{false};
  std::atomic<bool> cancelled{false};
};

// Reads a package to its end and acknowledges it; optionally keeps running until the
// detach check cancels it.
class ReadingHandler : public TqelBasicPackServerClient {
 public:
  ReadingHandler(ListenerSeen& seen, const std::string& peer)
      : TqelBasicPackServerClient(nullptr, false, peer, peer), seen_(seen) {}

  void HandlePackage(TqelPackage& package) override {
    {
      // The inner block destroys the reader before the acknowledgement is sent.
      TqelPackageReader reader(package);
      while (reader.HasNextCommand()) {
        TqelCommandHeader header;
        std::string context;
        reader.ReadCommand(header, context);
        if (header.ReplyKind() != 2) {
          TMemoryStream form;
          reader.ReadCommandAsRecordsetForm(form);
        }
        reader.EndCommand();
      }
    }
    package.SendAck();
    seen_.last_handler.store(this);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (seen_.block_until_cancelled.load()) {
      // Bounded, so a cancel that never comes ends in a failed check and not in a hang.
      WaitUntil([this] { return IsCancelled(); }, std::chrono::milliseconds(20000));
      seen_.cancelled.store(IsCancelled());
    }
    // Raised last: a test that sees the new count can rely on last_handler and cancelled being
    // stored already.
    ++seen_.packages;
  }

 private:
  ListenerSeen& seen_;
};

class SocketListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.SetHandlerFactory(
        kSigPackage, [this](TqelServer*, const std::string& detail, const std::string&) {
          ++seen_.handlers_made;
          return std::make_unique<ReadingHandler>(seen_, detail);
        });
    test::OpenOnLoopback(listener_);
  }

  int32_t Port() { return listener_.LocalPort(); }

  std::string OneRequest() {
    test::RequestSpec request;
    request.method = "lib.obj.method";
    test::FormShape form;
    form.fields = {{"A", 'N', 4, 0}};
    form.rows = {{test::IntValue(1)}};
    request.form = test::RecordsetForm(form);
    return test::Package({request});
  }

  // Declared before the listener and so destroyed after it, because handlers keep a reference to
  // this.
  ListenerSeen seen_;
  TqelSocketListener listener_{nullptr};
};

TEST_F(SocketListenerTest, TwoPackagesOnOneConnectionShareTheirHandler) {
  WireClient client(Port());
  ASSERT_TRUE(client.Send(OneRequest()));
  ASSERT_TRUE(client.ReadAck());
  // The acknowledgement leaves before the handler finishes, so reading it does not prove that
  // last_handler is set; the count does.
  ASSERT_TRUE(WaitUntil([&] { return seen_.packages.load() == 1; }));
  const void* first = seen_.last_handler.load();
  ASSERT_TRUE(client.Send(OneRequest()));
  ASSERT_TRUE(client.ReadAck());
  ASSERT_TRUE(WaitUntil([&] { return seen_.packages.load() == 2; }));
  EXPECT_EQ(seen_.last_handler.load(), first);
  // Backs up the pointer check, as a second handler could have been allocated at the address of a
  // freed one.
  EXPECT_EQ(seen_.handlers_made.load(), 1);
}

TEST_F(SocketListenerTest, EachConnectionHasItsOwnHandler) {
  WireClient a(Port());
  WireClient b(Port());
  ASSERT_TRUE(a.Send(OneRequest()));
  ASSERT_TRUE(a.ReadAck());
  ASSERT_TRUE(b.Send(OneRequest()));
  ASSERT_TRUE(b.ReadAck());
  ASSERT_TRUE(WaitUntil([&] { return seen_.packages.load() == 2; }));
  EXPECT_EQ(seen_.handlers_made.load(), 2);
}

TEST_F(SocketListenerTest, CloseSignatureEndsTheConnectionAndTheThreadServesTheNextClient) {
  {
    WireClient client(Port());
    ASSERT_TRUE(client.Send(OneRequest()));
    ASSERT_TRUE(client.ReadAck());
    ASSERT_TRUE(WaitUntil([&] { return listener_.ClientCount() == 1; }));
    ASSERT_TRUE(client.Send("QELC"));
    EXPECT_TRUE(client.SeesClose());
  }
  ASSERT_TRUE(WaitUntil([&] { return listener_.ClientCount() == 0; }));
  // Waiting for the thread to go idle matters: a client arriving earlier could need a second
  // thread, and the count of 1 below would fail.
  ASSERT_TRUE(WaitUntil([&] { return listener_.Socket().IdleThreads() == 1; }));
  WireClient next(Port());
  ASSERT_TRUE(next.Send(OneRequest()));
  ASSERT_TRUE(next.ReadAck());
  EXPECT_EQ(listener_.Socket().ActiveThreads(), 1);
}

TEST_F(SocketListenerTest, AnIdleConnectionHoldsNoThread) {
  WireClient client(Port());
  ASSERT_TRUE(client.Send(OneRequest()));
  ASSERT_TRUE(client.ReadAck());
  // The package is served, the connection stays open and its thread goes back idle.
  ASSERT_TRUE(WaitUntil([&] {
    // Active threads include the idle ones, so 1 and 1 describe the same thread.
    return listener_.Socket().ActiveThreads() == 1 && listener_.Socket().IdleThreads() == 1;
  }));
  EXPECT_EQ(listener_.ClientCount(), 1);
  ASSERT_TRUE(client.Send(OneRequest()));
  EXPECT_TRUE(client.ReadAck());
}

TEST_F(SocketListenerTest, HttpVerbOnTheBinaryPortGetsNoAnswer) {
  WireClient client(Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Expects silence: asks for a single byte and gets none before the wait of 300 runs out.
  EXPECT_EQ(client.ReceiveExactly(1, 300), "");
  // The connection is still served.
  WireClient other(Port());
  ASSERT_TRUE(other.Send(OneRequest()));
  EXPECT_TRUE(other.ReadAck());
}

TEST_F(SocketListenerTest, UnservedServiceSignatureClosesTheConnection) {
  // A null factory takes the file service away from this listener, so the same request that is
  // answered in the next test closes the connection here.
  listener_.SetHandlerFactory(kSigFileTransfer, nullptr);
  WireClient client(Port());
  ASSERT_TRUE(client.Send("QLFT" + std::string(268, '\0')));
  EXPECT_TRUE(client.SeesClose());
}

TEST_F(SocketListenerTest, FileRequestIsAnsweredByTheFileService) {
  WireClient client(Port());
  // A request for no name: the file data marker 1008 with offset and length 0.
  ASSERT_TRUE(client.Send("QLFT" + std::string(268, '\0')));
  // 1008 is 0x03F0, sent low byte first as F0 03 00 00. The explicit length 4 keeps the zero
  // bytes, which would otherwise end the literal, and 4 + 8 gives the 12 bytes read.
  EXPECT_EQ(client.ReceiveExactly(12, 5000), std::string("\xF0\x03\0\0", 4) + std::string(8, '\0'));
}

TEST_F(SocketListenerTest, SilentConnectionIsClosedAfterTheIdleTimeOut) {
  // The sweep interval is well below the time-out, so an expired connection is noticed soon after
  // its limit.
  listener_.SetIdleTimeout(200);
  listener_.SetSweepInterval(50);
  WireClient silent(Port());
  WireClient active(Port());
  ASSERT_TRUE(active.Send(OneRequest()));
  ASSERT_TRUE(active.ReadAck());
  EXPECT_TRUE(silent.SeesClose());
  // Having been served once gives no exemption: this connection falls quiet after its
  // acknowledgement and is closed too.
  EXPECT_TRUE(active.SeesClose());
  EXPECT_TRUE(WaitUntil([&] { return listener_.ClientCount() == 0; }));
}

TEST_F(SocketListenerTest, ClientThatGoesAwayDuringItsRequestCancelsIt) {
  // Set before the request goes out, since the handler reads the flag right after acknowledging.
  seen_.block_until_cancelled.store(true);
  listener_.SetSweepInterval(20);
  WireClient client(Port());
  ASSERT_TRUE(client.Send(OneRequest()));
  ASSERT_TRUE(client.ReadAck());
  // Dropped only after the acknowledgement, when the package is fully read, so the loss has to be
  // found by the detach check and not by a failing read.
  client.Reset();
  ASSERT_TRUE(WaitUntil([&] { return seen_.packages.load() == 1; }));
  EXPECT_TRUE(seen_.cancelled.load());
}

TEST_F(SocketListenerTest, GarbageOnOneConnectionLeavesTheOthersServed) {
  WireClient bad(Port());
  // Unknown signatures are idle rounds; the broken package fails inside its handler.
  ASSERT_TRUE(bad.Send("\x01\x02\x03\x04PINGxyzwQEL1\xff\xff\xff\xff"));
  EXPECT_EQ(bad.ReceiveExactly(6, 300), "");
  WireClient good(Port());
  ASSERT_TRUE(good.Send(OneRequest()));
  EXPECT_TRUE(good.ReadAck());
}

TEST_F(SocketListenerTest, RequestsAreCountedInTheFigures) {
  WireClient client(Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(OneRequest()));
    ASSERT_TRUE(client.ReadAck());
  }
  // All three requests use one connection, so the figure counts requests and not clients.
  ASSERT_TRUE(WaitUntil([&] { return listener_.Statistics().RequestCount() == 3; }));
  EXPECT_GT(listener_.Statistics().Rate(), 0.0);
  EXPECT_NE(listener_.Statistics().FirstTick(), 0u);
}

}  // namespace
}  // namespace qel
