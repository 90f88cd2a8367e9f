// Workers killed at random moments, inside database calls too, under clients that read
// and write, with the sample in multi-process mode on Firebird (served through the
// broker's own Firebird server) and on PostgreSQL: a killed worker costs its own call and
// nothing else. After every 20 kills a new login and a call are answered within 10 s, and
// every write a client was told of is in the database afterwards. Beside it: the broker's
// Firebird server killed under load (the calls then answer at once that the database is
// not available, and the broker starts the server again), and workers killed while the
// broker stops (it stops in time and leaves no server behind).
// QEL_WORKER_KILLS sets the number of kills (40 unless set) for a longer run by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process_table.h"
#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWritingClients = 16;
constexpr auto kAnswerLimit = std::chrono::seconds(10);

int KillsWanted() {
  const char* set = std::getenv("QEL_WORKER_KILLS");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 40;
}

// The Firebird server program of the distribution's package, unpacked once for this build
// by scripts/firebird_server.sh (empty when it cannot be had).
std::string FirebirdServerProgram() {
  static const std::string program = [] {
    const std::string dir = QEL_E2E_FIREBIRD_DIR;
    const std::string line = "QEL_FB_SERVER_PACKAGE='" + dir + "/package' '" +
                             QEL_FIREBIRD_SERVER_SCRIPT + "' unpack '" + dir + "/unpack'";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return std::string();
    char buffer[4096];
    std::string output;
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (::pclose(pipe) != 0) return std::string();
    return output.substr(0, output.find('\n'));
  }();
  return program;
}

// The sample on a back end in multi-process mode, with its users made; Firebird's files
// served by the broker's own server.
class KilledWorkersBroker : public SampleBroker {
 public:
  explicit KilledWorkersBroker(const std::string& back_end) : SampleBroker({}, back_end) {
    const std::string file = Folder().Path() + "/qelserver.ini";
    std::string settings = testing::ReadFile(file);
    const std::string mode = "multi_process_mode=1";
    if (const size_t at = settings.find(mode); at != std::string::npos)
      settings.replace(at, mode.size(), "multi_process_mode=2");
    const std::string section = "[SERVER]\n";
    settings.insert(settings.find(section) + section.size(),
                    "firebird_server=" + FirebirdServerProgram() + "\n");
    testing::WriteFile(file, settings);
    users_ = Made() ? PrepareSampleUsers(*this) : "the sample was not made";
  }
  const std::string& UsersError() const { return users_; }
  std::string AdminPassword() const { return Passwords().at("admin"); }

  std::vector<pid_t> Workers() { return DescendantsNamed(Process().ProcessId(), "qelbroker"); }
  std::vector<pid_t> FirebirdServers() { return DescendantsNamed(Process().ProcessId(), "firebird"); }

 private:
  std::string users_;
};

// Clients that add customers and read them back until told to stop; what they were told
// was kept, and the slowest answer.
class WritingClients {
 public:
  WritingClients(KilledWorkersBroker& broker, int clients) : broker_(broker) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c] { Run(c); });
  }
  ~WritingClients() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  std::vector<std::string> Acknowledged() {
    std::lock_guard guard(lock_);
    return acknowledged_;
  }
  std::vector<std::string> Failures() {
    std::lock_guard guard(lock_);
    return failures_;
  }
  milliseconds Slowest() const { return milliseconds(slowest_ms_.load()); }
  int64_t Answers() const { return answers_.load(); }

 private:
  void Run(int client) {
    for (int i = 0; !stop_; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "kill-%02d-%06d", client, i);
      const auto began = Clock::now();
      const TypedOutcome added = broker_.CallTyped(
          "sample.customers.add",
          {{"NAME", Variant(std::string(name))}, {"CITY", Variant(std::string("Porto"))}});
      Note(began, added.error, name);
      if (!added.error.empty() || added.rows.empty()) continue;
      const auto read_began = Clock::now();
      const TypedOutcome read =
          broker_.CallTyped("sample.customers.get", {{"ID", added.rows[0].at("ID")}});
      Note(read_began, read.error, {});
    }
  }
  void Note(Clock::time_point began, const std::string& error, const std::string& written) {
    const int64_t took =
        std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
    int64_t slowest = slowest_ms_.load();
    while (took > slowest && !slowest_ms_.compare_exchange_weak(slowest, took)) {
    }
    ++answers_;
    std::lock_guard guard(lock_);
    if (error.empty() && !written.empty()) acknowledged_.push_back(written);
    if (!error.empty() && failures_.size() < 400) failures_.push_back(error);
  }

  KilledWorkersBroker& broker_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> acknowledged_;
  std::vector<std::string> failures_;
  std::atomic<int64_t> slowest_ms_{0};
  std::atomic<int64_t> answers_{0};
  std::vector<std::thread> threads_;
};

// Whether a failure is one a killed worker or a restarting database may cost a call: the
// call's outcome unknown, its worker gone (killed while it started too), the database not
// available now.
bool ExpectedFailure(const std::string& error) {
  for (const char* text : {"outcome of the call is unknown", "Erro chamando o processo",
                           "worker process ended before it connected", "not available now"})
    if (error.find(text) != std::string::npos) return true;
  return false;
}

// The acknowledged names missing from the database's customers, read once the broker has
// stopped (embedded on Firebird, psql on PostgreSQL).
std::vector<std::string> MissingRows(const KilledWorkersBroker& broker,
                                     const std::vector<std::string>& acknowledged) {
  const std::string rows =
      broker.RunOutside("select NAME from CUSTOMERS where NAME like 'kill-%';");
  std::vector<std::string> missing;
  for (const std::string& name : acknowledged)
    if (rows.find(name) == std::string::npos) missing.push_back(name);
  return missing;
}

class WorkerKillTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (GetParam() == std::string(kFirebirdBackEnd)) {
      ASSERT_FALSE(FirebirdServerProgram().empty()) << "the Firebird server could not be unpacked";
    }
    broker_ = std::make_unique<KilledWorkersBroker>(GetParam());
    ASSERT_TRUE(broker_->Made());
    ASSERT_EQ(broker_->UsersError(), "");
    broker_->Start();
    ASSERT_TRUE(broker_->Started()) << broker_->Folder().Stderr();
  }
  void TearDown() override {
    if (broker_) broker_->Stop();
  }

  bool OnFirebird() const { return GetParam() == std::string(kFirebirdBackEnd); }

  // A new login and a call, each answered within the limit.
  void AnswersANewLoginAndACall(int kills) {
    const auto began = Clock::now();
    const std::string ticket = LoginTicket(broker_->Port(), "desk-after-" + std::to_string(kills),
                                           "admin", broker_->AdminPassword());
    EXPECT_LT(Clock::now() - began, kAnswerLimit) << "the login after " << kills << " kills";
    EXPECT_EQ(ticket.rfind("error:", 0), std::string::npos) << kills << " kills: " << ticket;
    const auto call_began = Clock::now();
    const TypedOutcome read =
        broker_->CallTyped("sample.customers.get", {{"ID", Variant(int32_t{1})}});
    EXPECT_LT(Clock::now() - call_began, kAnswerLimit) << "the call after " << kills << " kills";
    EXPECT_EQ(read.error, "") << kills << " kills";
  }

  // Kills a worker that runs now, at a random moment; the one killed, 0 when none ran in
  // time.
  pid_t KillAWorker(std::mt19937& random) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 120)(random)));
      const std::vector<pid_t> workers = broker_->Workers();
      if (workers.empty()) continue;
      const pid_t chosen = workers[std::uniform_int_distribution<size_t>(0, workers.size() - 1)(random)];
      if (::kill(chosen, SIGKILL) == 0) return chosen;
    }
    return 0;
  }

  // Waits until the master has collected the killed worker (so that it hands no call to
  // it any more).
  static void AwaitCollected(pid_t worker) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (fs::exists("/proc/" + std::to_string(worker)) && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
  }

  std::unique_ptr<KilledWorkersBroker> broker_;
};

TEST_P(WorkerKillTest, KilledWorkersCostTheirOwnCallsOnly) {
  if (OnFirebird()) {
    EXPECT_EQ(broker_->FirebirdServers().size(), 1u);
  }
  std::mt19937 random(std::random_device{}());
  const int wanted = KillsWanted();
  WritingClients clients(*broker_, kWritingClients);
  int kills = 0;
  const auto began = Clock::now();
  while (kills < wanted) {
    const pid_t killed = KillAWorker(random);
    ASSERT_NE(killed, 0) << "no worker ran after " << kills << " kills";
    if (++kills % 20 != 0) continue;
    // Asked once the master knows the worker gone: what is looked for here is a stop of
    // every process, not the loss of a call handed to the worker just killed.
    AwaitCollected(killed);
    AnswersANewLoginAndACall(kills);
  }
  AnswersANewLoginAndACall(kills);
  clients.Stop();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
  std::printf("%s: %d kills in %lld ms; %lld answers, %zu acknowledged writes, %zu failures, "
              "slowest answer %lld ms\n",
              GetParam(), kills, static_cast<long long>(took),
              static_cast<long long>(clients.Answers()), clients.Acknowledged().size(),
              clients.Failures().size(), static_cast<long long>(clients.Slowest().count()));
  for (const std::string& failure : clients.Failures())
    EXPECT_TRUE(ExpectedFailure(failure)) << failure;
  EXPECT_LT(clients.Slowest(), std::chrono::seconds(15));
  EXPECT_GT(clients.Acknowledged().size(), 0u);
  const std::vector<std::string> acknowledged = clients.Acknowledged();
  broker_->Stop();
  const std::vector<std::string> missing = MissingRows(*broker_, acknowledged);
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged writes lost, first "
                               << missing.front();
}

// Workers killed while the broker stops: it stops within its limit, by itself, and its
// Firebird server ends with it. A suite of its own, so that each runs well within the
// time of one test.
class WorkerStopKillTest : public WorkerKillTest {};

TEST_P(WorkerStopKillTest, WorkersKilledDuringTheStopLeaveNothingBehind) {
  std::mt19937 random(std::random_device{}());
  WritingClients clients(*broker_, kWritingClients);
  for (int kills = 0; kills < 5; ++kills) ASSERT_NE(KillAWorker(random), 0);
  const std::vector<pid_t> servers = broker_->FirebirdServers();
  const pid_t broker = broker_->Process().ProcessId();
  ::kill(broker, SIGTERM);
  std::atomic<bool> stopped{false};
  std::thread killer([&] {
    while (!stopped) {
      for (const pid_t worker : DescendantsNamed(broker, "qelbroker")) ::kill(worker, SIGKILL);
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  const int exit_code = ExitCodeOf(broker_->Process());
  stopped = true;
  killer.join();
  clients.Stop();
  EXPECT_EQ(exit_code, 0) << broker_->Folder().Stderr();
  EXPECT_EQ(broker_->Folder().Stderr().find("BROKER_EXIT_FORCED"), std::string::npos);
  for (const pid_t server : servers) EXPECT_FALSE(Running(server)) << "the Firebird server " << server;
  const std::vector<std::string> missing = MissingRows(*broker_, clients.Acknowledged());
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged writes lost, first "
                               << missing.front();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, WorkerKillTest,
                         ::testing::Values(kFirebirdBackEnd, kPostgresBackEnd),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(BackEnds, WorkerStopKillTest,
                         ::testing::Values(kFirebirdBackEnd, kPostgresBackEnd),
                         [](const auto& info) { return std::string(info.param); });

// The server's folder and its password are the owner's alone, and no log names the password.
void ExpectPrivateCredentials(const KilledWorkersBroker& broker) {
  const std::string root = broker.Folder().Path() + "/firebird-server";
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(root.c_str(), &folder), 0);
  ASSERT_EQ(::stat((root + "/password").c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  std::string password = testing::ReadFile(root + "/password");
  password = password.substr(0, password.find('\n'));
  ASSERT_GE(password.size(), 32u);
  for (const std::string& text : broker.Folder().LogTexts())
    EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_EQ(broker.Folder().Stderr().find(password), std::string::npos);
}

// The broker's Firebird server killed under load: calls answer at once (the database not
// available now, or a write's outcome unknown), never hang; the broker starts the server
// again and the calls succeed once more.
TEST(FirebirdServerKillTest, AKilledServerIsStartedAgainAndCallsAnswerMeanwhile) {
  ASSERT_FALSE(FirebirdServerProgram().empty()) << "the Firebird server could not be unpacked";
  KilledWorkersBroker broker(kFirebirdBackEnd);
  ASSERT_TRUE(broker.Made());
  ASSERT_EQ(broker.UsersError(), "");
  broker.Start();
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  const std::vector<pid_t> servers = broker.FirebirdServers();
  ASSERT_EQ(servers.size(), 1u);
  ExpectPrivateCredentials(broker);
  WritingClients clients(broker, 4);
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  std::this_thread::sleep_for(milliseconds(300));
  // A call made while the server is away is answered, not held.
  const auto began = Clock::now();
  const TypedOutcome meanwhile =
      broker.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{1})}});
  EXPECT_LT(Clock::now() - began, kAnswerLimit);
  if (!meanwhile.error.empty()) {
    EXPECT_TRUE(ExpectedFailure(meanwhile.error)) << meanwhile.error;
  }
  ASSERT_TRUE(broker.Folder().WaitForLine("FIREBIRD_SERVER_ENDED PID:" + std::to_string(servers[0]) +
                                          " EXIT_CODE:137"));
  bool answered = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(20); !answered && Clock::now() < deadline;) {
    answered = broker.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{1})}}).error.empty();
    if (!answered) std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_TRUE(answered) << "no call succeeded after the server's restart";
  clients.Stop();
  EXPECT_LT(clients.Slowest(), std::chrono::seconds(15));
  for (const std::string& failure : clients.Failures())
    EXPECT_TRUE(ExpectedFailure(failure)) << failure;
  const std::vector<pid_t> now = broker.FirebirdServers();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], servers[0]);
  const std::vector<std::string> acknowledged = clients.Acknowledged();
  broker.Stop();
  EXPECT_FALSE(Running(now[0]));
  const std::vector<std::string> missing = MissingRows(broker, acknowledged);
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged writes lost";
}

// A killed master takes its Firebird server with it: nothing keeps holding the files.
TEST(FirebirdServerKillTest, AKilledMasterTakesItsFirebirdServerWithIt) {
  ASSERT_FALSE(FirebirdServerProgram().empty()) << "the Firebird server could not be unpacked";
  KilledWorkersBroker broker(kFirebirdBackEnd);
  ASSERT_TRUE(broker.Made());
  broker.Start();
  ASSERT_TRUE(broker.Started()) << broker.Folder().Stderr();
  const std::vector<pid_t> servers = broker.FirebirdServers();
  ASSERT_EQ(servers.size(), 1u);
  ::kill(broker.Process().ProcessId(), SIGKILL);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Running(servers[0]) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(Running(servers[0]));
}

}  // namespace
}  // namespace qel::test
