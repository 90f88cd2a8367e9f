// Clients that connect and never send a package, by the thousand, on the real broker run
// with a small descriptor limit: the broker keeps to its connection limit (its settings',
// or one derived from its descriptors), closes silent connections after the silent limit,
// and a well-behaved client is answered meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/broker_fixture.h"
#include "server/wire_client_fixture.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The broker inherits the descriptor limit in force when it starts.
class BrokerWithLimit {
 public:
  BrokerWithLimit(const std::string& settings, rlim_t descriptors) : folder_(settings) {
    port_ = FreePort();
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    rlimit lowered = own;
    lowered.rlim_cur = std::min(own.rlim_cur, descriptors);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    broker_ = folder_.Start({"-PORT", std::to_string(port_), "-NOMSG"});
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  ~BrokerWithLimit() {
    ::kill(broker_->ProcessId(), SIGTERM);
    ExitCodeOf(*broker_);
  }

  bool Started() const { return folder_.WaitForLine("BROKER_STARTED"); }
  int32_t Port() const { return port_; }
  const BrokerFolder& Folder() const { return folder_; }
  // Descriptors the broker holds now.
  int Descriptors() const {
    std::error_code ignored;
    const fs::path fds = "/proc/" + std::to_string(broker_->ProcessId()) + "/fd";
    return static_cast<int>(std::distance(fs::directory_iterator(fds, ignored),
                                          fs::directory_iterator()));
  }
  std::string LogTail(size_t count) const {
    const std::vector<std::string> texts = folder_.LogTexts();
    std::string tail;
    for (size_t i = texts.size() > count ? texts.size() - count : 0; i < texts.size(); ++i)
      tail += "\n  " + texts[i];
    return tail;
  }
  int Lines(const std::string& prefix) const {
    int count = 0;
    for (const std::string& text : folder_.LogTexts())
      if (text.rfind(prefix, 0) == 0) ++count;
    return count;
  }

 private:
  BrokerFolder folder_;
  int32_t port_ = 0;
  std::unique_ptr<TProcess> broker_;
};

// Connections that say nothing; closed when the object goes.
class SilentClients {
 public:
  SilentClients(int32_t port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      timeval wait{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~SilentClients() {
    for (const int fd : fds_) ::close(fd);
  }
  int Count() const { return static_cast<int>(fds_.size()); }
  // Connections the broker has not closed yet.
  int OpenCount() const {
    int open = 0;
    for (const int fd : fds_) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
  }

 private:
  std::vector<int> fds_;
};

// As many descriptors for this test program as it may have.
int RaiseOwnLimit() {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ::getrlimit(RLIMIT_NOFILE, &own);
  return static_cast<int>(std::min<rlim_t>(own.rlim_cur, 1 << 20));
}

RequestSpec UnknownMethodCall() {
  FormShape form;
  form.fields = {{"CODE", 'N', 4, 0}};
  form.rows = {{IntValue(1)}};
  RequestSpec request;
  request.method = "sales.orders.nothing";
  request.form = RecordsetForm(form);
  return request;
}

// A well-behaved client, trying again while its connection is refused, within the bound.
bool Answered(int32_t port, int within_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(within_ms);
  const RequestSpec request = UnknownMethodCall();
  while (Clock::now() < deadline) {
    WireClient client(port);
    const auto reply = client.Call(request, 2000);
    if (reply.has_value() && reply->kind == 2) return true;
  }
  return false;
}

struct SilentCase {
  const char* name;
  const char* settings;
  rlim_t broker_descriptors;
  int silent;
  int answer_within_ms;  // the good client's patience
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentConnectionsTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentConnectionsTest, LeaveTheBrokerServingOthers) {
  const SilentCase& c = GetParam();
  const int own = RaiseOwnLimit();
  const int silent = std::min(c.silent, own - 200);
  BrokerWithLimit broker(c.settings, c.broker_descriptors);
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();

  const auto start = Clock::now();
  SilentClients crowd(broker.Port(), silent);
  ASSERT_GT(crowd.Count(), static_cast<int>(c.broker_descriptors));
  EXPECT_TRUE(Answered(broker.Port(), c.answer_within_ms))
      << "a client among " << crowd.Count() << " silent ones was not answered; the log ends:"
      << broker.LogTail(30);
  EXPECT_LE(broker.Descriptors(), static_cast<int>(c.broker_descriptors));
  // Trouble at the accept is told, not told at every turn of a spinning loop.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_LE(broker.Lines("ACCEPT_ERROR") + broker.Lines("CONNECTION_REFUSED"), seconds + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SilentConnectionsTest,
    ::testing::Values(
        // The connection limit of the settings, below the descriptors: a new client takes
        // a silent one's place at once.
        SilentCase{"AtTheConnectionLimit",
                   "log_level=1\nmax_connections=150\nsilent_connection_limit=600\n", 512, 3000,
                   5000},
        // No limit set: the broker derives one from its descriptor limit and never runs
        // out of descriptors for its own work.
        SilentCase{"AtTheDescriptorLimit", "log_level=1\nsilent_connection_limit=600\n", 256,
                   1500, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

// Below every limit, silent connections are closed once their limit passes; one that
// spoke stays.
TEST(SilentConnections, AreClosedAfterTheSilentLimit) {
  BrokerWithLimit broker("log_level=1\nsilent_connection_limit=1\n", 1024);
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  SilentClients crowd(broker.Port(), 50);
  ASSERT_EQ(crowd.Count(), 50);
  WireClient talker(broker.Port());
  ASSERT_TRUE(talker.Call(UnknownMethodCall(), kPatienceMs).has_value());

  const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (crowd.OpenCount() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(crowd.OpenCount(), 0);
  const auto answer = talker.Call(UnknownMethodCall(), kPatienceMs);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, 2);
}

}  // namespace
}  // namespace qel::test
