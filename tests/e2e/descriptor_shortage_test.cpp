// The sample broker in multi-process mode under a small descriptor limit, its connection
// cap set above it, crowded by clients that connect and say nothing until every
// descriptor is used: logins and calls meanwhile fail for that reason and say so (never
// that the installation key is missing, a data source unknown or a method not found),
// and once the crowd leaves the broker has its descriptors back and serves within seconds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"
#include "platform/descriptor_shortage.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr rlim_t kBrokerDescriptors = 160;

int DescriptorsOf(int pid) {
  std::error_code ignored;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<int>(
      std::distance(fs::directory_iterator(fds, ignored), fs::directory_iterator()));
}

// Connections that say nothing, up to a count; closed when the object goes.
class Crowd {
 public:
  Crowd(int32_t port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~Crowd() { Leave(); }
  void Leave() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// What the process's descriptors are, counted by kind, for a failure's message.
std::string WhatIsOpen(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::string target = fs::read_symlink(entry.path(), ignored).string();
    const size_t bracket = target.find(":[");
    if (bracket != std::string::npos) target.resize(bracket);
    ++kinds[target];
  }
  std::string text = "\nopen:";
  for (const auto& [kind, count] : kinds) text += "\n  " + std::to_string(count) + " " + kind;
  return text;
}

std::string LogTail(const BrokerFolder& folder, size_t count) {
  const std::vector<std::string> texts = folder.LogTexts();
  std::string tail = "\nlog:";
  for (size_t i = texts.size() > count ? texts.size() - count : 0; i < texts.size(); ++i)
    tail += "\n  " + texts[i];
  return tail;
}

// Words of the wrong causes a failure out of descriptors used to be answered with.
bool NamesAWrongCause(const std::string& text) {
  return text.find("missing") != std::string::npos ||
         text.find("Unknown data source") != std::string::npos ||
         text.find("encontrada") != std::string::npos;
}

TEST(DescriptorShortage, AnswersSayWhyAndTheBrokerServesAgainOnceTheCrowdLeaves) {
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized broker cannot live without a free descriptor: the sanitizers' own check
  // of an object's type tries the memory through a pipe, takes every object for a wrong
  // one while none is free, and ends the process.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const std::unique_ptr<SampleBroker> made = SampleInWorkersBroker();
  SampleBroker& sample = *made;
  ASSERT_TRUE(sample.Made());
  ASSERT_EQ(PrepareSampleUsers(sample), "");
  const int32_t http_port = FreePort();
  WriteGatewaySettings(sample.Folder().Path(), {.port = http_port});
  // A cap above the descriptors: the clients can use every one up.
  const std::string settings_file = sample.Folder().Path() + "/qelserver.ini";
  std::string settings = testing::ReadFile(settings_file);
  settings.insert(settings.find("[SERVER]\n") + 9, "max_connections=5000\nsilent_connection_limit=600\n");
  testing::WriteFile(settings_file, settings);
  const std::string password = sample.Passwords().at("vendas");
  {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    rlimit lowered = own;
    lowered.rlim_cur = std::min(own.rlim_cur, kBrokerDescriptors);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    sample.Start();
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  const int master = sample.Process().ProcessId();
  const auto login_and_call = [&] {
    const CallOutcome outcome = sample.Call("sample.customers.list", {}, "vendas", password);
    return outcome.exit_code == 0 && outcome.rows.size() == 1 ? std::string() : outcome.error + " ";
  };
  std::atomic<int> curls{0};
  const auto http_login = [&] {
    return RunCurl(sample.Folder().Path() + "/login" + std::to_string(++curls),
                   "http://127.0.0.1:" + std::to_string(http_port) + "/api/login",
                   {"--max-time", "8", "-H", "QEL-Authorization: vendas/" + password});
  };
  // Ready on both roads, its workers started.
  for (int i = 0; i < 100 && http_login().status != 200; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(login_and_call(), "");
  const int before = DescriptorsOf(master);
  ASSERT_LT(before, static_cast<int>(kBrokerDescriptors) - 20);

  Crowd crowd(sample.Port(), static_cast<int>(kBrokerDescriptors));
  // Logins and calls on both roads while no descriptor is free, a few at once.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, login_and_call));
    answers.push_back(std::async(std::launch::async, [&] {
      const HttpReply reply = http_login();
      return reply.status == 200 || reply.status == 0
                 ? std::string()
                 : "HTTP " + std::to_string(reply.status) + ": " + reply.body;
    }));
  }
  std::vector<std::string> failures;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const std::string text = answer.get();
    if (!text.empty()) failures.push_back(text);
  }
  for (const std::string& text : failures) {
    EXPECT_FALSE(NamesAWrongCause(text)) << text;
    // A failure that came with a reason names the shortage.
    if (text.rfind("HTTP ", 0) == 0) {
      EXPECT_TRUE(platform::SaysDescriptorsExhausted(text)) << text;
    }
  }

  crowd.Leave();
  // Within seconds: a login and a call answered, and the descriptors back.
  const auto deadline = Clock::now() + 15s;
  std::string last = "not tried";
  while (Clock::now() < deadline && !(last = login_and_call()).empty())
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(last, "") << WhatIsOpen(master) << LogTail(sample.Folder(), 40) << "\nstderr:\n"
                      << sample.Folder().Stderr().substr(0, 3000);
  EXPECT_EQ(http_login().status, 200);
  while (Clock::now() < deadline && DescriptorsOf(master) > before + 8)
    std::this_thread::sleep_for(200ms);
  EXPECT_LE(DescriptorsOf(master), before + 8);
}

}  // namespace
}  // namespace qel::test
