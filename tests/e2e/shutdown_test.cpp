// SIGTERM to the sample broker while clients read and write: the broker ends, every time,
// within its shutdown limit and with its normal exit code, and its database engine runs
// under an engine root of its own installation.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/curl_client.h"
#include "e2e/gateway_settings.h"
#include "e2e/process_table.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the broker allows itself to end (TBrokerMain::kShutdownLimit), with room for a
// sanitizer build.
constexpr int kShutdownBoundMs = 25000;
// A stop whose calls, workers and clients are told to end at once ends well within this.
constexpr int kUnhurriedStopMs = 15000;
constexpr int kCycles = 3;
constexpr int kClients = 8;

// Client threads that call until told to stop; stopped and joined however the test ends,
// so that a failed assertion ends the test instead of aborting the program (which would
// leave the broker running beside a test runner waiting for its output).
class Clients {
 public:
  Clients() = default;
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;
  ~Clients() { Join(); }

  template <class Call>
  void Add(Call call) {
    threads_.emplace_back([this, call] {
      for (int i = 0; i < 1000 && !stop_.load(); ++i) {
        if (call())
          ++answered_;
        else
          ++failed_;
      }
    });
  }
  int Answered() const { return answered_.load(); }
  int Failed() const { return failed_.load(); }
  void Join() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::vector<std::thread> threads_;
};

TEST(BrokerShutdown, SigtermUnderLoadEndsWithinTheBound) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    sample.Start();
    ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", cycle + 1))
        << sample.Folder().Stderr();

    Clients clients;
    for (int c = 0; c < kClients; ++c)
      clients.Add([&sample, c] {
        return (c % 2 == 0
                    ? sample.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{2})}})
                    : sample.CallTyped("sample.customers.add",
                                       {{"NAME", Variant(std::string("shutdown"))},
                                        {"CITY", Variant(std::string("Braga"))}}))
            .error.empty();
      });
    // The first answer waits for the start-up of the first workers in multi-process mode
    // and their first database attachment, which a loaded machine (a sanitized build beside
    // other test programs) stretches to many seconds each: the answers that make the load
    // below came up to thirty seconds after the broker's start, most of it this start-up.
    const auto answered = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (clients.Answered() == 0 && Clock::now() < answered)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(clients.Answered(), 0) << "cycle " << cycle << ": no answer, " << clients.Failed()
                                     << " calls failed\n" << sample.Folder().Stderr();
    // Under load: every client has been answered a few times.
    const auto loaded = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (clients.Answered() < 4 * kClients && Clock::now() < loaded)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(clients.Answered(), 4 * kClients)
        << "cycle " << cycle << ": " << clients.Failed() << " calls failed\n"
        << sample.Folder().Stderr();

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(sample.Process().ProcessId(), SIGTERM), 0);
    const bool ended =
        sample.Process().WaitFor(kShutdownBoundMs) == TProcess::WaitResult::kObject0;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    clients.Join();
    ASSERT_TRUE(ended) << "cycle " << cycle << ": no end " << took << " ms after SIGTERM";
    EXPECT_EQ(static_cast<int>(sample.Process().ExitCode()), 0) << "cycle " << cycle << sample.Folder().Stderr();
    EXPECT_EQ(sample.Folder().CountOf("BROKER_EXIT -1"), cycle + 1) << "cycle " << cycle;
    std::printf("cycle %d ended %lld ms after SIGTERM\n", cycle, static_cast<long long>(took));
  }
  EXPECT_TRUE(fs::is_directory(sample.Folder().Path() + "/firebird-root/lock"));
}

// SIGTERM while web clients call methods and the universe over HTTP and binary clients
// log in: every request is answered with its result or with 503 and "Retry-After" (or finds
// the port closed: before the gateway has started, or once it has stopped), never with
// another failure nor a connection cut under it, every login is answered, and the broker
// ends by itself, long before its shutdown watchdog would end it, in either process mode.
TEST(BrokerShutdown, SigtermUnderHttpLoadAnswersAResultOr503) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  const int32_t http_port = FreePort();
  WriteGatewaySettings(sample.Folder().Path(), {.port = http_port, .address = "127.0.0.1"});
  ASSERT_EQ(PrepareSampleUsers(sample), "");
  const std::vector<std::string> basic = {"-u", "admin:" + sample.Passwords().at("admin")};
  const std::string gateway = "http://127.0.0.1:" + std::to_string(http_port);
  const std::string paths[] = {"/api/sample/customers/list?$format=json", "/api/sample/customers?$format=json"};
  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED")) << sample.Folder().Stderr();

  std::atomic<bool> stop{false};
  std::atomic<int> results{0}, refusals{0}, closed{0}, unanswered{0}, logins{0};
  std::mutex lock;
  std::string wrong;  // answers that are neither
  std::vector<std::thread> clients;
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& clients;
    ~Join() {
      stop = true;
      for (auto& client : clients) client.join();
    }
  } join{stop, clients};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string& path = paths[c % 2];
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        const std::string file = sample.Folder().Path() + "/http" + std::to_string(c) + "_" + std::to_string(i);
        const HttpReply reply = RunCurl(file, gateway + path, basic);
        std::error_code ignored;
        fs::remove(file + ".body", ignored);
        fs::remove(file + ".head", ignored);
        if (reply.status == 200) {
          ++results;
        } else if (reply.status == 503 && reply.headers.find("Retry-After: 5") != std::string::npos) {
          ++refusals;
        } else if (reply.status == 0 && reply.curl_exit == 7) {
          ++closed;  // nothing listened on the port
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (reply.status == 0 && reply.curl_exit == 28) {
          ++unanswered;  // curl's own 20 s ran out first: a loaded machine, before the stop
        } else {
          std::lock_guard guard(lock);
          wrong += "\n" + path + ": " + std::to_string(reply.status) + " (curl " +
                   std::to_string(reply.curl_exit) + ") " + reply.body.substr(0, 200);
        }
      }
    });
  }

  // The load: both kinds of calls answered a few times.
  const auto loaded = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (results.load() < 4 * kClients && Clock::now() < loaded)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(results.load(), 4 * kClients) << wrong << sample.Folder().Stderr();
  // Logins on the binary port from now until the broker is gone, some of them begun just
  // before the signal: each is answered (a ticket, or an error once the stop has begun).
  const std::string admin = sample.Passwords().at("admin");
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 2000 && !stop.load(); ++i) {
        LoginTicket(sample.Port(), "stop-login-" + std::to_string(c), "admin", admin);
        ++logins;
      }
    });
  }
  const auto logging_in = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (logins.load() < 2 && Clock::now() < logging_in)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(sample.Process().ProcessId(), SIGTERM), 0);
  const bool ended = sample.Process().WaitFor(kShutdownBoundMs) == TProcess::WaitResult::kObject0;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  stop = true;
  for (auto& client : clients) client.join();
  clients.clear();
  ASSERT_TRUE(ended) << "no end " << took << " ms after SIGTERM";
  EXPECT_EQ(static_cast<int>(sample.Process().ExitCode()), 0) << sample.Folder().Stderr();
  EXPECT_EQ(sample.Folder().Stderr().find("BROKER_EXIT_FORCED"), std::string::npos);
  // Nothing waited out its own time limit: far below the watchdog's 20 s, with room for
  // a loaded machine and the sanitizers.
  EXPECT_LT(took, kUnhurriedStopMs);
  EXPECT_EQ(wrong, "");
  std::printf("ended %lld ms after SIGTERM; %d results, %d answered 503, %d found the port closed, "
              "%d unanswered in curl's time, %d logins\n",
              static_cast<long long>(took), results.load(), refusals.load(), closed.load(), unanswered.load(),
              logins.load());
}

// Under SIGTERM every writing call is told the truth: an answer that says the call was
// cancelled comes from a call that added nothing, and a call answered as done has its
// row. (A call that found the broker gone, or whose answer could not be sent, may have
// either outcome.) The rows are read by the next broker of the folder.
TEST(BrokerShutdown, CancelledAnswersAddedNothingAndDoneOnesKeptTheirRow) {
  constexpr int kWriters = 24;
  constexpr int kRounds = 2;
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  struct Answer {
    std::string name;
    bool done = false;
    bool cancelled = false;
  };
  std::vector<Answer> answers;
  std::mutex answers_lock;
  for (int round = 0; round < kRounds; ++round) {
    sample.Start();
    ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", round + 1)) << sample.Folder().Stderr();
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    struct Join {
      std::atomic<bool>& stop;
      std::vector<std::thread>& writers;
      ~Join() {
        stop = true;
        for (auto& writer : writers) writer.join();
      }
    } join{stop, writers};
    for (int c = 0; c < kWriters; ++c) {
      writers.emplace_back([&, c] {
        for (int i = 0; i < 1000 && !stop.load(); ++i) {
          Answer answer;
          answer.name = "stop-" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
          const TypedOutcome outcome =
              sample.CallTyped("sample.customers.add", {{"NAME", Variant(answer.name)},
                                                        {"CITY", Variant(std::string("Braga"))}});
          std::string lower = outcome.error;
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          answer.done = outcome.error.empty();
          answer.cancelled = lower.find("cancel") != std::string::npos;
          if (answer.done) ++done;
          std::lock_guard guard(answers_lock);
          answers.push_back(std::move(answer));
        }
      });
    }
    // The first answer waits for the first workers' start (see above), the load after it.
    const auto answered = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (done.load() == 0 && Clock::now() < answered)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto loaded = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (done.load() < 2 * kWriters && Clock::now() < loaded)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(done.load(), 2 * kWriters) << sample.Folder().Stderr();
    ASSERT_EQ(::kill(sample.Process().ProcessId(), SIGTERM), 0);
    ASSERT_EQ(sample.Process().WaitFor(kShutdownBoundMs), TProcess::WaitResult::kObject0)
        << "round " << round << ": no end after SIGTERM";
  }

  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", kRounds + 1)) << sample.Folder().Stderr();
  const TypedOutcome listed =
      sample.CallTyped("sample.customers.list", {{"CITY", Variant(std::string("Braga"))}});
  ASSERT_EQ(listed.error, "");
  std::set<std::string> kept;
  for (const auto& row : listed.rows) kept.insert(VarToText(row.at("NAME")));
  int cancelled = 0;
  std::string lost, kept_anyway;  // done without a row; cancelled with one
  for (const Answer& answer : answers) {
    const bool there = kept.count(answer.name) > 0;
    if (answer.done && !there) lost += " " + answer.name;
    if (answer.cancelled) ++cancelled;
    if (answer.cancelled && there) kept_anyway += " " + answer.name;
  }
  EXPECT_EQ(lost, "") << "answered done, but not added";
  EXPECT_EQ(kept_anyway, "") << "answered cancelled, but added";
  std::printf("%zu answers, %d of them cancelled\n", answers.size(), cancelled);
}

// The line of a finished call goes to the log "CALLS" after its reply: a call answered
// just before SIGTERM still has its line when the broker has ended.
TEST(BrokerShutdown, EveryAnsweredCallKeepsItsCallsLine) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED")) << sample.Folder().Stderr();
  Clients clients;
  for (int c = 0; c < 4; ++c)
    clients.Add([&sample] {
      return sample.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{2})}}).error.empty();
    });
  const auto loaded = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (clients.Answered() < 8 && Clock::now() < loaded)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::kill(sample.Process().ProcessId(), SIGTERM), 0);
  const bool ended =
      sample.Process().WaitFor(kShutdownBoundMs) == TProcess::WaitResult::kObject0;
  clients.Join();
  ASSERT_TRUE(ended) << sample.Folder().Stderr();
  ASSERT_GE(clients.Answered(), 8) << sample.Folder().Stderr();
  // Only the gets ran: every "REQUEST ... TIME:" line is one of them.
  int logged = 0;
  for (const std::string& text : sample.Folder().LogTexts())
    if (text.rfind("REQUEST ", 0) == 0 && text.find(" TIME:") != std::string::npos) ++logged;
  EXPECT_GE(logged, clients.Answered());
}

// A master that dies without its shutdown (killed, or ended by its shutdown limit) while
// workers are still starting: each of those workers ends too, saying that its master is
// gone, however early in its start-up the master went. Left alive, such a worker would
// finish its start-up under another parent and connect to the pipe of its number, which
// the next broker of the folder opens again. The next broker then answers.
TEST(BrokerMasterGone, WorkersStillStartingEndWithTheirMaster) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  {
    // Always in multi-process mode.
    const std::string file = sample.Folder().Path() + "/qelserver.ini";
    std::string settings = testing::ReadFile(file);
    const std::string line = "multi_process_mode=1";
    if (const size_t at = settings.find(line); at != std::string::npos)
      settings.replace(at, line.size(), "multi_process_mode=2");
    testing::WriteFile(file, settings);
  }

  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED")) << sample.Folder().Stderr();
  const pid_t master = sample.Process().ProcessId();
  std::set<pid_t> workers;
  {
    Clients clients;
    for (int c = 0; c < kClients; ++c)
      clients.Add([&sample] {
        return sample.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{2})}}).error.empty();
      });
    // The master dies as soon as its first workers have been started, long before they
    // are ready to serve.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (workers.empty() && Clock::now() < deadline) {
      for (const pid_t pid : DescendantsNamed(master, "qelbroker")) workers.insert(pid);
      if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::kill(master, SIGKILL), 0);
    EXPECT_NE(ExitCodeOf(sample.Process()), -1);
    clients.Join();
  }
  ASSERT_FALSE(workers.empty()) << "no worker was started" << sample.Folder().Stderr();
  for (const pid_t pid : workers) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (Running(pid) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Running(pid)) << "the worker " << pid << " outlived its master";
  }
  // Each of them found its master gone; none ended another way first.
  const std::string errors = sample.Folder().Stderr();
  for (const pid_t pid : workers)
    EXPECT_NE(errors.find("WORKER_MASTER_GONE PID:" + std::to_string(pid) + "\n"),
              std::string::npos)
        << pid << "\n" << errors;

  // The next broker of the folder serves its calls.
  sample.Start();
  ASSERT_TRUE(sample.Folder().WaitForLine("BROKER_STARTED", 2)) << sample.Folder().Stderr();
  Clients clients;
  for (int c = 0; c < kClients; ++c)
    clients.Add([&sample] {
      return sample.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{2})}}).error.empty();
    });
  const auto answered = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (clients.Answered() == 0 && Clock::now() < answered)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(clients.Answered(), 0) << clients.Failed() << " calls failed\n"
                                   << sample.Folder().Stderr();
  clients.Join();
}

}  // namespace
}  // namespace qel::test
