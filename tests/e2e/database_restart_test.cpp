// The sample served from a Firebird server that is killed and started again while the
// broker runs: the broker must not keep lending the attachments the server dropped, and
// calls succeed again as soon as the server is back. The server is a private one on
// loopback (scripts/firebird_server.sh), in a folder of the build tree so that its
// package is unpacked once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The private server of this test program (one per process: the folder holds its pid).
class FirebirdServer {
 public:
  FirebirdServer()
      : dir_(std::string(QEL_E2E_FIREBIRD_DIR) + "/" + std::to_string(::getpid())) {}
  ~FirebirdServer() {
    Run("stop");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  FirebirdServer(const FirebirdServer&) = delete;
  FirebirdServer& operator=(const FirebirdServer&) = delete;

  bool Start() { return Run("start"); }
  bool Kill() { return Run("kill"); }
  bool Resume() { return Run("resume"); }
  std::string Port() const { return FirstLine(dir_ + "/port"); }
  std::string Password() const { return FirstLine(dir_ + "/password"); }
  std::string DataFolder() const { return dir_ + "/data"; }

 private:
  bool Run(const std::string& command) {
    // The unpacked package is shared by the test programs of this build.
    const std::string line = std::string("QEL_FB_SERVER_PACKAGE='") + QEL_E2E_FIREBIRD_DIR +
                             "/package' '" + QEL_FIREBIRD_SERVER_SCRIPT + "' " + command + " '" +
                             dir_ + "' >/dev/null";
    return std::system(line.c_str()) == 0;
  }
  static std::string FirstLine(const std::string& file) {
    std::string text = testing::ReadFile(file);
    return text.substr(0, text.find('\n'));
  }
  std::string dir_;
};

class DatabaseRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << "scripts/firebird_server.sh could not start a server";
    fs::create_directories(server_.DataFolder());
    const std::string database = server_.DataFolder() + "/sample.fdb";
    ASSERT_TRUE(broker_.MakeDatabase("sample.fdb", QEL_SAMPLE_SCHEMA));
    fs::copy_file(broker_.Folder().Path() + "/sample.fdb", database);
    fs::remove(broker_.Folder().Path() + "/sample.fdb");
    testing::WriteFile(broker_.Folder().Path() + "/qeldatasources.ini",
                       "[DataSources]\nsample=\"127.0.0.1/" + server_.Port() + ":" + database +
                           "\",DBTYPE=FIREBIRD,USER=SYSDBA,PASS=" + server_.Password() + "\n");
    ::chmod((broker_.Folder().Path() + "/qeldatasources.ini").c_str(), 0600);
    // The sample's settings, with its methods open to this test's callers, who do not log in.
    std::string settings = testing::ReadFile(QEL_SAMPLE_SETTINGS);
    const std::string closed = "\nanonymous_methods=\n";
    settings.replace(settings.find(closed), closed.size(), "\nanonymous_methods=sample.*\n");
    testing::WriteFile(broker_.Folder().Path() + "/qelserver.ini", settings);
    broker_.Link(QEL_SAMPLE_LIBRARY);
    broker_.Start();
    ASSERT_TRUE(broker_.Started()) << broker_.Folder().Stderr();
  }

  // A read and a write of the sample; the error text of the first that fails.
  std::string Calls(int thread) {
    TypedOutcome read = broker_.CallTyped("sample.customers.get", {{"ID", Variant(int32_t{2})}});
    if (!read.error.empty()) return read.error;
    TypedOutcome added = broker_.CallTyped(
        "sample.customers.add",
        {{"NAME", Variant(std::string("restart ") + std::to_string(thread))},
         {"CITY", Variant(std::string("Porto"))}});
    return added.error;
  }

  // Every one of `threads` clients makes `rounds` rounds of calls at once; the errors.
  std::vector<std::string> Load(int threads, int rounds) {
    std::vector<std::string> errors(static_cast<size_t>(threads));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
      clients.emplace_back([&, t] {
        for (int r = 0; r < rounds && errors[static_cast<size_t>(t)].empty(); ++r)
          errors[static_cast<size_t>(t)] = Calls(t);
      });
    for (auto& client : clients) client.join();
    std::vector<std::string> failed;
    for (const auto& error : errors)
      if (!error.empty()) failed.push_back(error);
    return failed;
  }

  FirebirdServer server_;
  ScriptBroker broker_{"log_level=1\n"};
};

TEST_F(DatabaseRestartTest, CallsSucceedSoonAfterTheServerReturns) {
  // Several pooled connections, all attached to the server.
  const std::vector<std::string> first = Load(4, 3);
  ASSERT_TRUE(first.empty()) << first.front();

  ASSERT_TRUE(server_.Kill());
  EXPECT_FALSE(Calls(0).empty()) << "a call succeeded without its server";

  ASSERT_TRUE(server_.Resume());
  const auto back = Clock::now();
  std::string error = "no call made";
  // How soon is a figure (printed here, aimed at 2 s), not a pass mark: a loaded machine
  // stretches it. Calls that never succeed again are the fault.
  for (int attempt = 0; attempt < 600 && !error.empty(); ++attempt) {
    if (Clock::now() - back > std::chrono::seconds(30)) break;
    error = Calls(0);
    if (!error.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
  ASSERT_EQ(error, "") << "calls still fail " << took.count() << " ms after the server returned";
  RecordProperty("ms_until_calls_succeed", static_cast<int>(took.count()));
  std::printf("calls succeeded %lld ms after the server returned\n", static_cast<long long>(took.count()));

  // The connections pooled before the restart are not lent dead.
  const std::vector<std::string> errors = Load(4, 3);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// The addresses (as /proc/net/tcp* write them) that a socket listening on the port is
// bound to, IPv4 and IPv6 alike.
std::vector<std::string> ListeningAddresses(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::vector<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(testing::ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && local.substr(colon) == wanted)
        addresses.push_back(local.substr(0, colon));
    }
  }
  return addresses;
}

// The private server listens on loopback only, as its settings say, after a start and
// after a start again on the same files.
TEST_F(DatabaseRestartTest, TheServerListensOnLoopbackOnly) {
  const int port = std::atoi(server_.Port().c_str());
  ASSERT_GT(port, 0);
  const std::vector<std::string> loopback = {"0100007F"};  // 127.0.0.1
  EXPECT_EQ(ListeningAddresses(port), loopback);
  ASSERT_TRUE(server_.Kill());
  ASSERT_TRUE(server_.Resume());
  EXPECT_EQ(ListeningAddresses(port), loopback);
}

// The database's own failure reaches the client, not one of the change log's: a call
// whose first statement is an update meets the lost server where the change log asks for
// the transaction's number.
TEST_F(DatabaseRestartTest, ALostConnectionIsReportedAsSuch) {
  ASSERT_TRUE(Load(1, 1).empty());
  ASSERT_TRUE(server_.Kill());
  const TypedOutcome placed = broker_.CallTyped(
      "sample.orders.place",
      {{"CUSTOMER_ID", Variant(int32_t{3})}, {"PRODUCT_ID", Variant(int32_t{2})},
       {"QTY", Variant(int32_t{1})}});
  EXPECT_NE(placed.error, "");
  EXPECT_EQ(placed.error.find("replication engine"), std::string::npos) << placed.error;
}

}  // namespace
}  // namespace qel::test
