// Shared-memory channels: two processes take turns on one channel's buffer; messages are
// cut at the channel's size and read in pieces; a peer that ended, a length that does not
// fit and a full domain are told apart from a slow peer.
#include "wire/ipcs_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/little_endian.h"
#include "platform/shared_memory.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

class IpcsConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override { TIPCSConnection::RemoveDomain(domain_); }

  std::string domain_ = "TEST_IPCS_" + std::to_string(::getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

std::string ReadMessage(TIPCSConnection& conn, int64_t size) {
  std::string text(static_cast<size_t>(size), '\0');
  const int64_t got = conn.Read(text.data(), size);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

int64_t WriteText(TIPCSConnection& conn, const std::string& text) {
  return conn.Write(text.data(), static_cast<int64_t>(text.size()));
}

// The server writes first, as the request cache's users do: the client's first reads may
// find the empty message a fresh channel starts with.
TEST_F(IpcsConnectionTest, TwoProcessesTakeTurnsOnOneChannel) {
  TIPCSConnection client(domain_);
  const int32_t channel = client.Connect();
  const pid_t pid = ::fork();
  if (pid == 0) {
    TIPCSConnection server(domain_);
    server.Attach(channel);
    server.SetTimeout(20000);
    for (const std::string text : {"one", "two", "three"}) {
      if (WriteText(server, text) != static_cast<int64_t>(text.size())) ::_exit(1);
      std::string upper = text;
      for (char& c : upper) c = static_cast<char>(::toupper(c));
      if (ReadMessage(server, 100) != upper) ::_exit(2);
    }
    ::_exit(0);
  }
  client.SetTimeout(20000);
  int answered = 0;
  for (int round = 0; round < 10 && answered < 3; ++round) {
    std::string text = ReadMessage(client, 100);
    if (text.empty()) continue;
    for (char& c : text) c = static_cast<char>(::toupper(c));
    ASSERT_EQ(WriteText(client, text), static_cast<int64_t>(text.size()));
    ++answered;
  }
  EXPECT_EQ(answered, 3);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(client.Seek(0, SeekOrigin::kCurrent), 2 * (3 + 3 + 5));
}

TEST_F(IpcsConnectionTest, KilledPeerIsSeenAsDeadWithinTheTimeOut) {
  TIPCSConnection client(domain_);
  const int32_t channel = client.Connect();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    TIPCSConnection server(domain_);
    server.Attach(channel);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  constexpr int32_t kTimeout = 800;
  char buffer[16];
  // First the empty message the fresh channel starts with.
  client.SetTimeout(kTimeout);
  ASSERT_EQ(client.Read(buffer, sizeof buffer), 0);
  // Alive but silent: the time-out passes and the answer is -1.
  auto start = Clock::now();
  EXPECT_EQ(client.Read(buffer, sizeof buffer), -1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTimeout));
  EXPECT_TRUE(client.IsPeerAlive());
  // Killed (not yet reaped): -2, within the time-out.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  start = Clock::now();
  EXPECT_EQ(client.Read(buffer, sizeof buffer), -2);
  EXPECT_LE(Clock::now() - start, std::chrono::milliseconds(kTimeout + 500));
  EXPECT_FALSE(client.IsPeerAlive());
  // The write turn is the one the server left; the next one sees the dead peer.
  EXPECT_EQ(client.Write("x", 1), 1);
  EXPECT_EQ(client.Write("y", 1), -2);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(IpcsConnectionTest, MessagesAreCutAtTheChannelSizeAndReadInPieces) {
  TIPCSConnection client(domain_);
  TIPCSConnection server(domain_);
  server.Attach(client.Connect());
  client.SetTimeout(2000);
  server.SetTimeout(2000);
  // A fresh channel hands the client an empty message; reading it lets the server write.
  char empty[4];
  EXPECT_EQ(client.Read(empty, sizeof empty), 0);

  const std::string big(TIPCSConnection::kMaxMessage + 1000, 'b');
  ASSERT_EQ(WriteText(client, big), TIPCSConnection::kMaxMessage);
  EXPECT_EQ(ReadMessage(server, TIPCSConnection::kMaxMessage + 1000).size(),
            static_cast<size_t>(TIPCSConnection::kMaxMessage));
  ASSERT_EQ(WriteText(client, big.substr(TIPCSConnection::kMaxMessage)), 1000);
  EXPECT_EQ(ReadMessage(server, 2000).size(), 1000u);

  // Ten bytes of a hundred: the rest is handed out without waiting, and no write may
  // overwrite it meanwhile.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  ASSERT_EQ(WriteText(client, hundred), 100);
  EXPECT_EQ(ReadMessage(server, 10), hundred.substr(0, 10));
  EXPECT_THROW(WriteText(server, "early"), EIPCSError);
  server.SetTimeout(1);
  EXPECT_EQ(ReadMessage(server, 50), hundred.substr(10, 50));
  EXPECT_EQ(ReadMessage(server, 50), hundred.substr(60, 40));
  server.SetTimeout(2000);
  EXPECT_EQ(WriteText(server, "answer"), 6);
  EXPECT_EQ(ReadMessage(client, 100), "answer");
}

TEST_F(IpcsConnectionTest, LengthThatTheChannelCannotHoldMeansADeadPeer) {
  TIPCSConnection client(domain_);
  TIPCSConnection server(domain_);
  const int32_t channel = client.Connect();
  server.Attach(channel);
  server.SetTimeout(2000);
  ASSERT_EQ(WriteText(client, "hello"), 5);
  platform::TSharedMemory mapping("QEL_IPCS_SHAREDDATA_1" + domain_, TIPCSConnection::kMappingSize,
                                  platform::TSharedMemory::Mode::kOpen);
  uint8_t* length = mapping.Data() + 1 + TIPCSConnection::kChannelSize * channel + 524309;
  StoreInt32(length, TIPCSConnection::kMaxMessage + 1);
  char buffer[16];
  EXPECT_EQ(server.Read(buffer, sizeof buffer), -2);
  EXPECT_EQ(server.Channel(), -1);
}

TEST_F(IpcsConnectionTest, FullDomainRefusesAndChannelsOfDeadClientsComeBack) {
  std::vector<std::unique_ptr<TIPCSConnection>> held;
  for (int i = 0; i < TIPCSConnection::kChannels - 1; ++i) {
    held.push_back(std::make_unique<TIPCSConnection>(domain_));
    EXPECT_EQ(held.back()->Connect(), i);
  }
  // The last free channel goes to a client that dies holding it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    TIPCSConnection dying(domain_);
    ::_exit(dying.Connect() == TIPCSConnection::kChannels - 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  TIPCSConnection next(domain_);
  EXPECT_EQ(next.Connect(), TIPCSConnection::kChannels - 1);
  TIPCSConnection refused(domain_);
  try {
    refused.Connect();
    ADD_FAILURE() << "a 65th channel was handed out";
  } catch (const EIPCSError& error) {
    EXPECT_STREQ(error.what(), "Error in ConnectAsClient:No avaliable IPC connections");
  }
  // A channel given back is taken again.
  held[5]->Disconnect();
  EXPECT_EQ(refused.Connect(), 5);
}

TEST_F(IpcsConnectionTest, OnlyPositionQueriesAndNoReconnect) {
  TIPCSConnection client(domain_);
  EXPECT_EQ(client.Seek(0, SeekOrigin::kBeginning), 0);
  EXPECT_THROW(client.Seek(1, SeekOrigin::kBeginning), EIPCSError);
  EXPECT_THROW(client.Reconnect(100), EIPCSError);
  EXPECT_THROW(client.Write("x", 1), EIPCSError);
  EXPECT_THROW(client.Attach(TIPCSConnection::kChannels), EIPCSError);
  EXPECT_FALSE(client.IsPeerAlive());
}

}  // namespace
}  // namespace qel
