// The binary port under bad connections and slow clients: real resets on loopback while
// clients call, and many connections that trickle their bytes or say nothing, against the
// whole request road. Descriptors are counted through /proc/self/fd and threads through
// /proc/self/task.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

[[maybe_unused]] int ProcessThreads() {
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

}  // namespace
}  // namespace qel
