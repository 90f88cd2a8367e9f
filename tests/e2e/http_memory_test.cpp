// What clients that have not logged in can make the real broker's HTTP gateway hold: a
// thousand connections from many loopback addresses, each starting a 30 MB body and
// sending it slowly, raise the broker's memory by a bounded amount only, what they took
// is used again once they close (wave after wave of the same attack stays within the same
// bound), and a logged-in client is served all the while. One client address cannot hold every
// connection either.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The broker's resident memory in bytes (0 when it cannot be read).
int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    int64_t kilobytes = 0;
    fields >> kilobytes;
    return kilobytes * 1024;
  }
  return 0;
}

// A socket from the source address to the port, connecting without waiting; -1 on failure.
int ConnectFrom(const std::string& source, int32_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the socket is connected and the server has not closed it (within the wait).
bool StillOpen(int fd, int wait_ms) {
  pollfd entry{fd, POLLIN | POLLOUT, 0};
  if (::poll(&entry, 1, wait_ms) <= 0) return false;
  if ((entry.revents & (POLLERR | POLLHUP)) != 0) return false;
  if ((entry.revents & POLLIN) != 0) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK) > 0;
  }
  return (entry.revents & POLLOUT) != 0;
}

// One attacking connection: a POST whose body is announced as 30 MB (or sent in chunks with
// no length), trickled a kilobyte at a time.
struct Attacker {
  std::string source;
  bool chunked = false;
  int fd = -1;
  bool head_sent = false;
};

std::string AttackHead(bool chunked) {
  std::string head = "POST /api/sample/customers/add HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 31457280\r\n\r\n";
  return head;
}

class HttpMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    http_port_ = FreePort();
    // The gateway's limits are left at their defaults.
    WriteGatewaySettings(sample_->Folder().Path(), {.port = http_port_, .sample_alias = false});
    std::string printed;
    if (!sample_->Made() || sample_->MakeUsers(printed) != 0) return;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name, password;
      if (line.rfind("  ", 0) == 0 && (words >> name >> password)) credentials_ = name + "/" + password;
    }
    // The sanitizers keep freed blocks in a quarantine (256 MB by default) before reusing
    // them: this broker keeps a small one, so that its memory is what the gateway holds.
    sample_->Start({"ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4:thread_local_quarantine_size_kb=64:"
                    "allocator_release_to_os_interval_ms=200\""});
    if (!sample_->Started()) return;
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = Curl("/api/logout").status == 400;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static void TearDownTestSuite() {
    sample_->Stop();
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_FALSE(credentials_.empty()) << "qelmkusers printed no user";
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls = 0;
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static std::string credentials_;
  static bool ready_;
};
SampleBroker* HttpMemoryTest::sample_ = nullptr;
int32_t HttpMemoryTest::http_port_ = 0;
std::string HttpMemoryTest::credentials_;
bool HttpMemoryTest::ready_ = false;

// The bound the README states for clients without a login: 16 KB of body per connection
// (and never past the 64 MiB budget) and what their connections hold besides.
constexpr int64_t kMemoryBound = 96ll * 1024 * 1024;
// Waves of the same attack, one after the other. What stays after a wave (the allocator's
// caches) is used again by the next: the allocator settles over a few waves, each adding
// less (about 37, 44, 54, 59, 63, 64, 65, 60 MB after waves 1 to 8 here), while what each
// connection kept would add its share at every wave and pass the bound.
constexpr int kWaves = 4;

struct WaveOutcome {
  int64_t peak = 0;
  int refused_bodies = 0;
  std::vector<int> served;  // the logged-in client's statuses meanwhile
};

// 1,000 connections from 25 addresses, 40 each (fewer than one address may hold, so the
// cap on an address's connections plays no part), for the seconds given: each starts a
// body of 30 MB (half of them announced, half in chunks) and sends a kilobyte of it every
// round; one the server refuses or closes comes back. A logged-in client calls meanwhile.
WaveOutcome AttackWave(pid_t pid, int32_t port, const std::function<int()>& logged_in_call,
                       std::chrono::seconds length) {
  std::vector<Attacker> attackers(1000);
  for (size_t i = 0; i < attackers.size(); ++i) {
    attackers[i].source = "127.0.0." + std::to_string(2 + i % 25);
    attackers[i].chunked = i % 2 == 1;
  }
  WaveOutcome outcome;
  outcome.peak = ResidentBytes(pid);
  std::atomic<bool> attacking = true;
  std::future<std::vector<int>> served = std::async(std::launch::async, [&] {
    std::vector<int> statuses;
    for (int i = 0; i < 40 && attacking.load(); ++i) {
      statuses.push_back(logged_in_call());
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return statuses;
  });
  const std::string one_kilobyte(1024, '7');
  const std::string chunk = "400\r\n" + one_kilobyte + "\r\n";
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    for (Attacker& attacker : attackers) {
      if (attacker.fd < 0) {
        attacker.fd = ConnectFrom(attacker.source, port);
        attacker.head_sent = false;
        continue;
      }
      const std::string text = attacker.head_sent ? (attacker.chunked ? chunk : one_kilobyte)
                                                  : AttackHead(attacker.chunked);
      const ssize_t sent = ::send(attacker.fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        attacker.head_sent = true;
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) continue;
      ++outcome.refused_bodies;
      ::close(attacker.fd);
      attacker.fd = -1;
    }
    outcome.peak = std::max(outcome.peak, ResidentBytes(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  attacking = false;
  outcome.served = served.get();
  for (Attacker& attacker : attackers)
    if (attacker.fd >= 0) ::close(attacker.fd);
  return outcome;
}

TEST_F(HttpMemoryTest, AThousandSlowBodiesWithoutALoginStayWithinTheBound) {
  const std::string session = LoginSession(Curl, credentials_);
  ASSERT_FALSE(session.empty());
  const auto list = [&] {
    return Curl("/api/sample/customers/list?$format=json",
                {"-H", "QEL-Session: " + session, "--max-time", "10"})
        .status;
  };
  ASSERT_EQ(list(), 200);
  const pid_t pid = sample_->Process().ProcessId();
  const int64_t before = ResidentBytes(pid);
  ASSERT_GT(before, 0);
  // The refused connections linger up to 2 s before they close.
  const auto settled = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return ResidentBytes(pid);
  };
  for (int wave = 0; wave < kWaves; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave + 1));
    const WaveOutcome outcome = AttackWave(pid, http_port_, list, std::chrono::seconds(8));
    const int64_t after = settled();
    std::printf("broker memory: %lld bytes before, %lld more at the peak of wave %d, %lld more after it\n",
                static_cast<long long>(before), static_cast<long long>(outcome.peak - before),
                wave + 1, static_cast<long long>(after - before));
    EXPECT_LT(outcome.peak - before, kMemoryBound) << "before " << before << " bytes, peak " << outcome.peak;
    EXPECT_LT(after - before, kMemoryBound) << "before " << before << " bytes, after " << after;
    EXPECT_GT(outcome.refused_bodies, 0) << "no attacker's body was refused";
    ASSERT_FALSE(outcome.served.empty());
    for (const int status : outcome.served) EXPECT_EQ(status, 200);
  }
  EXPECT_EQ(list(), 200);
}

// A client of one address holds at most its share of the connections; others still connect
// and are served.
TEST_F(HttpMemoryTest, OneAddressCannotHoldEveryConnection) {
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectFrom("127.0.0.77", http_port_);
    if (fd >= 0) held.push_back(fd);
  }
  // The server closes the ones past the address's share as it accepts them; on a loaded
  // machine it takes a while to accept them all, so the count is read until it is within the
  // share or the wait ends.
  int open = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    open = 0;
    for (const int fd : held) open += StillOpen(fd, 0) ? 1 : 0;
    if (open <= 64 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (const int fd : held) ::close(fd);
  EXPECT_LE(open, 64) << "connections the address kept";
  EXPECT_GT(open, 0);
  const std::string session = LoginSession(Curl, credentials_);
  EXPECT_FALSE(session.empty());
}

}  // namespace
}  // namespace qel::test
