// SIGTERM to the sample broker while clients read and write: the broker ends, every time,
// within its shutdown limit and with its normal exit code, and its database engine runs
// under an engine root of its own installation.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the broker allows itself to end (TBrokerMain::kShutdownLimit), with room for a
// sanitizer build.
constexpr int kShutdownBoundMs = 25000;
constexpr int kCycles = 3;
constexpr int kClients = 8;

TEST(BrokerShutdown, SigtermUnderLoadEndsWithinTheBound) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    sample.Start();
    ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", cycle + 1))
        << sample.Folder().Stderr();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        for (int call = 0; call < 1000 && !stop.load(); ++call) {
          const TypedOutcome outcome =
              c % 2 == 0
                  ? sample.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{2})}})
                  : sample.CallTyped("sample.customers.add",
                                     {{"NAME", Variant(std::string("shutdown"))},
                                      {"CITY", Variant(std::string("Braga"))}});
          if (outcome.error.empty()) ++answered;
        }
      });
    // Under load: every client has been answered a few times.
    const auto loaded = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (answered.load() < 4 * kClients && Clock::now() < loaded)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(answered.load(), 4 * kClients) << sample.Folder().Stderr();

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(sample.Process().ProcessId(), SIGTERM), 0);
    const bool ended =
        sample.Process().WaitFor(kShutdownBoundMs) == TProcess::WaitResult::kObject0;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    stop = true;
    for (auto& client : clients) client.join();
    ASSERT_TRUE(ended) << "cycle " << cycle << ": no end " << took << " ms after SIGTERM";
    EXPECT_EQ(static_cast<int>(sample.Process().ExitCode()), 0) << "cycle " << cycle << sample.Folder().Stderr();
    EXPECT_EQ(sample.Folder().CountOf("BROKER_EXIT -1"), cycle + 1) << "cycle " << cycle;
    std::printf("cycle %d ended %lld ms after SIGTERM\n", cycle, static_cast<long long>(took));
  }
  EXPECT_TRUE(fs::is_directory(sample.Folder().Path() + "/firebird-root/lock"));
}

// The line of a finished call goes to the log "CALLS" after its reply: a call answered
// just before SIGTERM still has its line when the broker has ended.
TEST(BrokerShutdown, EveryAnsweredCallKeepsItsCallsLine) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED")) << sample.Folder().Stderr();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      for (int call = 0; call < 1000 && !stop.load(); ++call) {
        if (sample.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{2})}}).error.empty())
          ++answered;
      }
    });
  const auto loaded = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (answered.load() < 8 && Clock::now() < loaded)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::kill(sample.Process().ProcessId(), SIGTERM), 0);
  const bool ended =
      sample.Process().WaitFor(kShutdownBoundMs) == TProcess::WaitResult::kObject0;
  stop = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(ended) << sample.Folder().Stderr();
  ASSERT_GE(answered.load(), 8) << sample.Folder().Stderr();
  // Only the gets ran: every "REQUEST ... TIME:" line is one of them.
  int logged = 0;
  for (const std::string& text : sample.Folder().LogTexts())
    if (text.rfind("REQUEST ", 0) == 0 && text.find(" TIME:") != std::string::npos) ++logged;
  EXPECT_GE(logged, answered.load());
}

}  // namespace
}  // namespace qel::test
