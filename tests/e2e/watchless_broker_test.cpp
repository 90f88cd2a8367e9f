// The sample broker while no file watch can be made (the user's inotify instances used up,
// made so by QEL_FILE_WATCH_FAULT in the broker's environment): every road still serves
// the methods' contracts. Logins succeed on the binary port and over HTTP, calls answer
// their columns, adds answer their keys, and a rebuilt library is found by polling. Also
// what must hold whatever the watch does: a method whose contract the broker lacks is
// refused before it runs, so its write is not kept; qelcall says it cannot show an answer
// whose contract it lacks; a login the server cannot check answers "not possible now"
// (503 with Retry-After over HTTP) and counts as no failed login; and workers killed or
// cancelled under load never leave a call served before its libraries were read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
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

using namespace std::chrono_literals;

// What no answer may say: that a method the broker serves is unknown to it.
bool SaysUnknown(const std::string& text) {
  return text.find("encontrada") != std::string::npos || text.find("no method") != std::string::npos ||
         text.find("does not exists in Output") != std::string::npos;
}

class WatchlessBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker("probe.*,tallyless.*");
    http_port_ = FreePort();
    if (!sample_->Made()) return;
    users_error_ = PrepareSampleUsers(*sample_);
    WriteGatewaySettings(sample_->Folder().Path(), {.port = http_port_});
    made_ = sample_->MakeLibrary("probe", {{"items.get", kGetByKey}});
    // The sample's extension library under a name no library describes, on the sample's
    // database.
    std::filesystem::copy_file(QEL_SAMPLE_EXTENSION, sample_->Folder().Path() + "/libtallyless.so");
    sample_->WriteDataSources(
        {{"sample", "data/sample.fdb"}, {"castelwyn", "data/sample.fdb"}, {"tallyless", "data/sample.fdb"}});
    sample_->Start({"QEL_FILE_WATCH_FAULT=queue"});
    if (!sample_->Started()) return;
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = Curl("/api/logout").status == 400;
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(made_);
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_TRUE(ready_) << "the gateway did not answer";
  }

  static HttpReply Curl(const std::string& path, const std::vector<std::string>& arguments = {}) {
    static std::atomic<int> calls{0};
    return RunCurl(sample_->Folder().Path() + "/curl" + std::to_string(++calls),
                   "http://127.0.0.1:" + std::to_string(http_port_) + path, arguments);
  }
  static std::string AdminPassword() { return sample_->Passwords().at("admin"); }
  // The NAME the probe answers for the key ("" on failure, which the test reports).
  static std::string ProbeName(int32_t id) {
    const CallOutcome outcome = sample_->Call("sample:probe.items.get", {"ID=" + std::to_string(id)});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    return outcome.rows.size() == 1 ? outcome.rows[0].at("NAME") : std::string();
  }
  // The sample's tally of the key after adding the amount.
  static std::string Tally(const std::string& key, int amount) {
    const CallOutcome outcome =
        sample_->Call("sample.native.tally", {"NAME=" + key, "AMOUNT=" + std::to_string(amount)});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error;
    if (outcome.rows.size() != 1) return {};
    EXPECT_EQ(outcome.rows[0].at("NAME"), key);
    return outcome.rows[0].at("TOTAL");
  }

  static SampleBroker* sample_;
  static int32_t http_port_;
  static std::string users_error_;
  static bool made_;
  static bool ready_;
};

SampleBroker* WatchlessBrokerTest::sample_ = nullptr;
int32_t WatchlessBrokerTest::http_port_ = 0;
std::string WatchlessBrokerTest::users_error_;
bool WatchlessBrokerTest::made_ = false;
bool WatchlessBrokerTest::ready_ = false;

TEST_F(WatchlessBrokerTest, LoginsCallsAndAddsServeTheirContracts) {
  std::string ticket = LoginTicket(sample_->Port(), "watchless-desk", "admin", AdminPassword());
  EXPECT_EQ(ticket.rfind("error: ", 0), std::string::npos) << ticket;
  const HttpReply login = Curl("/api/login", {"-H", "QEL-Authorization: admin/" + AdminPassword()});
  EXPECT_EQ(login.status, 200) << login.body;

  const CallOutcome added = sample_->Call("sample.customers.add", {"NAME=Sem Vigia", "CITY=Braga"});
  ASSERT_EQ(added.exit_code, 0) << added.error;
  ASSERT_EQ(added.rows.size(), 1u);
  ASSERT_EQ(added.rows[0].count("ID"), 1u);
  EXPECT_NE(added.rows[0].at("ID"), "");

  const CallOutcome listed = sample_->Call("sample.customers.list", {"CITY=Braga"});
  ASSERT_EQ(listed.exit_code, 0) << listed.error;
  ASSERT_FALSE(listed.rows.empty());
  EXPECT_EQ(listed.rows.back().count("NAME"), 1u);

  const std::string first = Tally("watchless", 2);
  EXPECT_EQ(Tally("watchless", 3), std::to_string(std::stoi(first.empty() ? "0" : first) + 3));

  const TypedOutcome echoed = sample_->CallTyped("sample.jsdemo.echo", {{"TEXT", Variant("sem vigia")}, {"DELAY_MS", Variant(0)}});
  ASSERT_EQ(echoed.error, "");
  ASSERT_EQ(echoed.rows.size(), 1u);
  EXPECT_EQ(echoed.rows[0].at("TEXT").AsString(), "sem vigia");

  // Said once by each process that could not watch, not once per library.
  int said = 0;
  for (const std::string& line : sample_->Folder().LogTexts()) said += line.starts_with("FILE_WATCH_POLLING ");
  if (SampleInWorkers()) {
    EXPECT_GE(said, 1);
  } else {
    EXPECT_EQ(said, 1);
  }
}

TEST_F(WatchlessBrokerTest, ARebuiltLibraryIsFoundByPolling) {
  ASSERT_EQ(ProbeName(1), "Ana Souza");
  ASSERT_TRUE(sample_->MakeLibrary("probe", {{"items.get", kGetByKeyChanged}}));
  std::string name;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((name = ProbeName(1)) != "v2 Ana Souza" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(name, "v2 Ana Souza");
  ASSERT_TRUE(sample_->MakeLibrary("probe", {{"items.get", kGetByKey}}));
  const auto back = std::chrono::steady_clock::now() + 20s;
  while ((name = ProbeName(1)) != "Ana Souza" && std::chrono::steady_clock::now() < back)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(name, "Ana Souza");
}

// The extension library would run as "tallyless.native.tally" and keep its increment
// (the key store commits at once) though its answer fits no contract: it is refused
// before it runs, and the tally stays as it was.
TEST_F(WatchlessBrokerTest, AMethodWithoutItsContractIsRefusedBeforeItWrites) {
  const std::string before = Tally("refused-write", 1);
  ASSERT_FALSE(before.empty());
  const CallOutcome refused = sample_->Call("tallyless.native.tally", {"NAME=refused-write", "AMOUNT=5"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.error.find("tallyless.native.tally"), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find("encontrada no servidor"), std::string::npos) << refused.error;
  EXPECT_EQ(Tally("refused-write", 1), std::to_string(std::stoi(before) + 1));
}

// A qelcall without the sample's library beside it cannot read an answer the broker
// shaped by that library: it says so and fails, never prints an empty table.
TEST_F(WatchlessBrokerTest, AClientWithoutTheLibrarySaysItCannotShowTheAnswer) {
  const std::string client = sample_->Folder().Path() + "/client";
  std::filesystem::create_directories(client);
  std::filesystem::copy_file(QEL_CALL_PROGRAM, client + "/qelcall", std::filesystem::copy_options::overwrite_existing);
  const std::string error_file = client + "/call.err";
  const std::string command = "'" + client + "/qelcall' 127.0.0.1:" + std::to_string(sample_->Port()) +
                              " sample.customers.list CITY=Porto 2>'" + error_file + "' >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(testing::ReadFile(error_file).find("without its fields' definitions"), std::string::npos)
      << testing::ReadFile(error_file);
}

// The installation key made unusable (writable by others): the server cannot check a
// login. Each road answers that a login is not possible now, HTTP with 503 and
// Retry-After, and none of it counts as a failed login: the next login goes through.
TEST_F(WatchlessBrokerTest, ALoginTheServerCannotCheckIsUnavailableAndNotCounted) {
  const std::string key = sample_->Folder().Path() + "/qelsecurity.key";
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const HttpReply http = Curl("/api/login", {"-H", "QEL-Authorization: admin/" + AdminPassword()});
    EXPECT_EQ(http.status, 503) << http.body;
    EXPECT_NE(http.headers.find("Retry-After: "), std::string::npos) << http.headers;
    const std::string binary = LoginTicket(sample_->Port(), "unchecked-desk", "admin", AdminPassword());
    EXPECT_NE(binary.find("EqelLoginUnavailable"), std::string::npos) << binary;
  }
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  const HttpReply http = Curl("/api/login", {"-H", "QEL-Authorization: admin/" + AdminPassword()});
  EXPECT_EQ(http.status, 200) << http.body;
  const std::string binary = LoginTicket(sample_->Port(), "unchecked-desk", "admin", AdminPassword());
  EXPECT_EQ(binary.rfind("error: ", 0), std::string::npos) << binary;
}

// Workers killed, and replaced after cancelled calls, while callers add, tally and log
// in: a call may fail with its worker, but no answer says a method is unknown and no
// login is refused.
TEST_F(WatchlessBrokerTest, WorkersKilledAndCancelledUnderLoadServeNoCallUnknown) {
  if (!SampleInWorkers()) GTEST_SKIP() << "workers run in multi-process mode only";
  const pid_t broker = sample_->Process().ProcessId();
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::string> wrong;
  std::mutex wrong_lock;
  const auto note = [&](const std::string& what) {
    std::lock_guard guard(wrong_lock);
    wrong.push_back(what);
  };
  const auto caller = [&](int number) {
    for (int i = 0; i < 30 && !stop; ++i) {
      const std::string key = "load-" + std::to_string(number);
      const CallOutcome added = sample_->Call("sample.customers.add", {"NAME=" + key, "CITY=Load"});
      const bool keyed = added.rows.size() == 1 && added.rows[0].count("ID") == 1 && !added.rows[0].at("ID").empty();
      if (SaysUnknown(added.error) || (added.exit_code == 0 && !keyed)) note("add: " + added.error);
      const CallOutcome tallied = sample_->Call("sample.native.tally", {"NAME=" + key, "AMOUNT=1"});
      if (SaysUnknown(tallied.error) || (tallied.exit_code == 0 && tallied.rows.size() != 1))
        note("tally: " + tallied.error);
      const std::string ticket =
          LoginTicket(sample_->Port(), "load-desk-" + std::to_string(number), "admin", AdminPassword());
      // A login whose worker died is not possible now; it is never refused.
      if (ticket.rfind("error: ", 0) == 0 && ticket.find("EqelLoginUnavailable") == std::string::npos &&
          ticket.find("Tente novamente") == std::string::npos)
        note("login: " + ticket);
      ++served;
    }
  };
  std::vector<std::future<void>> callers;
  for (int number = 0; number < 3; ++number) callers.push_back(std::async(std::launch::async, caller, number));
  for (int round = 0; round < 6; ++round) {
    // A cancel: the client leaves in the middle of a slow call, whose worker is replaced.
    const std::string cancel = "timeout -s KILL 1 '" + sample_->Folder().Path() + "/qelcall' 127.0.0.1:" +
                               std::to_string(sample_->Port()) +
                               " sample.jsdemo.echo TEXT=cancelled DELAY_MS=4000 >/dev/null 2>&1";
    [[maybe_unused]] const int ended = std::system(cancel.c_str());
    const std::vector<pid_t> workers = DescendantsNamed(broker, "qelbroker");
    if (!workers.empty()) ::kill(workers[static_cast<size_t>(round) % workers.size()], SIGKILL);
    std::this_thread::sleep_for(300ms);
  }
  stop = true;  // the calls running now end the load
  for (auto& call : callers) call.wait();
  EXPECT_GT(served.load(), 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
}

}  // namespace
}  // namespace qel::test
