// The binary port under bad connections and slow clients: real resets on loopback while
// clients call, and many connections that trickle their bytes or say nothing, against the
// whole request road. Descriptors are counted through /proc/self/fd and threads through
// /proc/self/task.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>
#include <vector>

#include "server/listener_fixture.h"
#include "server/pipeline_fixture.h"
#include "wire/server_client_win_socket.h"

namespace qel {
namespace {

using test::WaitUntil;
using test::WireClient;
using Clock = std::chrono::steady_clock;

int CountEntries(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Open sockets of the process (log files open and close on their own schedule).
int OpenSockets() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:")) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

int ProcessThreads() {
  return CountEntries("/proc/self/task");
}

// A raw loopback connection; -1 when it could not connect.
int Connect(int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects and closes at once with a reset, usually before the server accepted it.
void ConnectAndReset(int32_t port) {
  const int fd = Connect(port);
  if (fd < 0) return;
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd);
}

class PortLoadTest : public ::testing::Test {
 protected:
  int32_t Port() { return server_.Port(); }

  test::PipelineServer server_;
};

TEST_F(PortLoadTest, ResetsBeforeAcceptLeaveEveryOtherConnectionServed) {
  const int descriptors_before = OpenSockets();
  constexpr int kCallers = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<int> failed_calls{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      WireClient client(Port());
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        if (client.Call(test::RowsRequest(1, 100 + c), 5000)) {
          ++calls;
        } else {
          ++failed_calls;
          return;
        }
      }
    });
  }
  // A request sent on a new connection just before a burst of resets must still be read.
  int fresh_failures = 0;
  for (int round = 0; round < 20; ++round) {
    WireClient fresh(Port());
    ASSERT_TRUE(fresh.Send(test::Package({test::RowsRequest(1, round)})));
    for (int i = 0; i < 30; ++i) ConnectAndReset(Port());
    const auto start = Clock::now();
    if (!fresh.ReadAck(5000) || !fresh.ReadReply(5000)) ++fresh_failures;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "round " << round;
  }
  stop.store(true);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(fresh_failures, 0);
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_GT(calls.load(), 0);
  // Every connection, the reset ones too, is gone and left no descriptor behind.
  EXPECT_TRUE(WaitUntil([&] { return server_.Listener().ClientCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return OpenSockets() <= descriptors_before; }))
      << OpenSockets() << " sockets open, " << descriptors_before << " before, "
      << TServerClientWinSocket::LiveCount() << " connection objects";
}

// A client that always has its next package sent before it reads the reply never lets its
// connection wait for more bytes; with every thread taken by such clients, a connection
// that waits for a thread must still get its turn.
TEST_F(PortLoadTest, ClientsWithTheirNextPackageAlwaysThereDoNotStarveWaitingConnections) {
  server_.Listener().SetMaxThreads(1);
  const std::string package = test::Package({test::RowsRequest(1, 7)});
  std::atomic<bool> stop{false};
  std::atomic<int> greedy_calls{0};
  std::thread greedy([&] {
    const int fd = Connect(Port());
    if (fd < 0) return;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The first answer (acknowledgement and reply) is read until the server goes quiet,
    // waiting for our acknowledgement: every later answer is as long.
    std::string answer;
    if (::send(fd, package.data(), package.size(), MSG_NOSIGNAL) <= 0) return;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, answer.empty() ? 5000 : 300) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    // Our acknowledgement and the next package leave in one send, so the next package is
    // there whenever the server looks for it.
    const std::string next = "RECVOK" + package;
    std::string got(answer.size(), '\0');
    for (int i = 0; i < 100000 && !stop.load() && !answer.empty(); ++i) {
      if (::send(fd, next.data(), next.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(next.size()))
        break;
      size_t have = 0;
      while (have < got.size()) {
        const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      if (have < got.size()) break;
      ++greedy_calls;
    }
    ::close(fd);
  });
  ASSERT_TRUE(WaitUntil([&] { return greedy_calls.load() >= 20; }));
  WireClient waiting(Port());
  const auto start = Clock::now();
  const bool answered = waiting.Call(test::RowsRequest(1, 8), 5000).has_value();
  const auto waited = Clock::now() - start;
  stop.store(true);
  greedy.join();
  EXPECT_TRUE(answered);
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_GT(greedy_calls.load(), 20);
}

// Raises the descriptor limit to what the test needs, when the hard limit allows it.
bool EnoughDescriptors(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(PortLoadTest, SlowAndSilentClientsHoldNoThreadAndOthersAreStillAnswered) {
  constexpr int kSlow = 500;
  constexpr int kSilent = 1000;
  if (!EnoughDescriptors(2 * (kSlow + kSilent) + 200)) GTEST_SKIP() << "descriptor limit";
  WireClient normal(Port());
  ASSERT_TRUE(normal.Call(test::RowsRequest(1)).has_value());
  const int threads_before = ProcessThreads();

  const std::string package = test::Package({test::RowsRequest(2, 7)});
  std::vector<int> slow;
  std::vector<int> silent;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, package.data(), 5, MSG_NOSIGNAL), 5);  // the signature and a byte
    slow.push_back(fd);
  }
  for (int i = 0; i < kSilent; ++i) {
    const int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  int peak = ProcessThreads();
  // The slow ones trickle a byte at a time while a normal client calls.
  size_t sent = 5;
  for (int round = 0; round < 3; ++round) {
    for (const int fd : slow) ASSERT_EQ(::send(fd, package.data() + sent, 1, MSG_NOSIGNAL), 1);
    ++sent;
    for (int call = 0; call < 5; ++call) {
      const auto start = Clock::now();
      const auto reply = normal.Call(test::RowsRequest(1, call), 5000);
      ASSERT_TRUE(reply.has_value()) << "round " << round << " call " << call;
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
      peak = std::max(peak, ProcessThreads());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peak = std::max(peak, ProcessThreads());
  }
  EXPECT_LE(peak - threads_before, 4) << "threads grew from " << threads_before << " to " << peak;

  // The rest of each package arrives at once, with the acknowledgement of the reply to
  // come: every slow client is answered, through the bounded threads, from the bytes
  // kept for it.
  for (const int fd : slow) {
    const std::string rest = package.substr(sent) + "RECVOK";
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
  }
  const int bound = server_.Listener().MaxThreads();
  int answered = 0;
  for (const int fd : slow) {
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char ack[6];
    size_t got = 0;
    while (got < sizeof ack) {
      const ssize_t n = ::recv(fd, ack + got, sizeof ack - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof ack && std::string(ack, 6) == "RECVOK") ++answered;
    peak = std::max(peak, ProcessThreads());
  }
  EXPECT_EQ(answered, kSlow) << "queued " << server_.Listener().Socket().QueuedConnections()
                             << " threads " << server_.Listener().Socket().ActiveThreads()
                             << " idle " << server_.Listener().Socket().IdleThreads();
  EXPECT_LE(peak - threads_before, bound + 4);
  for (const int fd : slow) ::close(fd);
  for (const int fd : silent) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return server_.Listener().ClientCount() <= 1; }));
}

}  // namespace
}  // namespace qel
