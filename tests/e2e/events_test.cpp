// Events on the real broker in multi-process mode with the sample application: a method
// (sample.events.watch, in the sample's extension library) stores a listener for the
// customers added in one city; every worker process installs the sample's handler at its
// start; an add in that city, whichever worker runs it, makes the handler note the new
// customer, and an add elsewhere does not. Each listener is one row however often it is
// registered, and listeners still fire after the master has been restarted.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    const std::string file = sample_->Folder().Path() + "/qelserver.ini";
    std::string settings = testing::ReadFile(file);
    const std::string single = "multi_process_mode=1";
    const size_t at = settings.find(single);
    if (at != std::string::npos) settings.replace(at, single.size(), "multi_process_mode=2");
    testing::WriteFile(file, settings);
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }

  static std::string Added(const std::string& name, const std::string& city) {
    const CallOutcome added = sample_->Call("sample.customers.add", {"NAME=" + name, "CITY=" + city});
    EXPECT_EQ(added.exit_code, 0) << added.error;
    return added.rows.empty() ? std::string() : added.rows[0].at("ID");
  }
  static std::vector<std::map<std::string, std::string>> Fired() {
    const CallOutcome fired = sample_->Call("sample.events.fired");
    EXPECT_EQ(fired.exit_code, 0) << fired.error;
    return fired.rows;
  }

  static SampleBroker* sample_;
};

SampleBroker* EventsTest::sample_ = nullptr;

TEST_F(EventsTest, AListenerFiresForItsCityInAWorkerOnceStoredAndAgainAfterARestart) {
  ASSERT_TRUE(sample_->Made());
  sample_->Start();
  ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  const auto master = static_cast<int64_t>(sample_->Process().ProcessId());

  // Registered twice, stored once.
  for (int i = 0; i < 2; ++i) {
    const CallOutcome watched = sample_->Call("sample.events.watch", {"CITY=Lisboa", "NOTE=lisbon desk"});
    ASSERT_EQ(watched.exit_code, 0) << watched.error;
  }
  const CallOutcome listeners = sample_->Call("sample.events.listeners");
  ASSERT_EQ(listeners.exit_code, 0) << listeners.error;
  ASSERT_EQ(listeners.rows.size(), 1u);
  EXPECT_EQ(listeners.rows[0].at("EVENTDATA"), "lisbon desk");
  EXPECT_EQ(listeners.rows[0].at("RETVALS"), "ID,");

  const std::string lisbon = Added("Rita Nunes", "Lisboa");
  Added("Paulo Reis", "Porto");
  auto fired = Fired();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at("CUSTOMER_ID"), lisbon);
  EXPECT_EQ(fired[0].at("CITY"), "Lisboa");
  EXPECT_EQ(fired[0].at("NOTE"), "lisbon desk");
  // The handler ran in a worker process, not in the master.
  EXPECT_NE(fired[0].at("PROCESS_ID"), std::to_string(master));

  sample_->Stop();
  sample_->Start();
  ASSERT_TRUE(sample_->Folder().WaitForLine("BROKER_STARTED", 2)) << sample_->Folder().Stderr();
  Added("Joana Costa", "Porto");
  const std::string again = Added("Tiago Alves", "Lisboa");
  fired = Fired();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1].at("CUSTOMER_ID"), again);
  EXPECT_EQ(fired[1].at("CITY"), "Lisboa");
  const CallOutcome still = sample_->Call("sample.events.listeners");
  EXPECT_EQ(still.rows.size(), 1u);
  sample_->Stop();
}

// A fresh database has its event tables from the broker's first connection: reading the
// listeners before any was stored answers none, and leaves nothing behind that later
// calls trip over.
TEST(EventsFreshDatabaseTest, ListenersReadBeforeTheTablesExistLeaveWatchAndAddWorking) {
  SampleBroker sample;
  ASSERT_TRUE(sample.Made());
  std::string printed;
  ASSERT_EQ(sample.MakeUsers(printed), 0) << printed;
  std::string password;
  std::istringstream lines(testing::ReadFile(sample.UsersFile()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("admin=", 0) == 0) password = line.substr(6);
  }
  ASSERT_FALSE(password.empty());
  sample.Start();
  ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  const auto call = [&](const std::string& method, const std::vector<std::string>& arguments = {}) {
    return sample.Call(method, arguments, "admin", password);
  };

  for (int i = 0; i < 2; ++i) {
    const CallOutcome none = call("sample.events.listeners");
    ASSERT_EQ(none.exit_code, 0) << none.error;
    EXPECT_TRUE(none.rows.empty());
  }
  const CallOutcome watched = call("sample.events.watch", {"CITY=Faro", "NOTE=faro desk"});
  ASSERT_EQ(watched.exit_code, 0) << watched.error;
  const CallOutcome listeners = call("sample.events.listeners");
  ASSERT_EQ(listeners.exit_code, 0) << listeners.error;
  ASSERT_EQ(listeners.rows.size(), 1u);
  EXPECT_EQ(listeners.rows[0].at("EVENTDATA"), "faro desk");
  for (const char* name : {"Ana Faria", "Rui Mota"}) {
    const CallOutcome added = call("sample.customers.add", {std::string("NAME=") + name, "CITY=Faro"});
    EXPECT_EQ(added.exit_code, 0) << added.error;
  }
  const CallOutcome fired = call("sample.events.fired");
  ASSERT_EQ(fired.exit_code, 0) << fired.error;
  EXPECT_EQ(fired.rows.size(), 2u);
  sample.Stop();
}

// Fewer pooled connections than calls: a pool of two serves sixteen clients that register
// listeners and add customers at once, on a broker that has loaded no listeners yet, in
// one process and with workers. No call waits for a second connection of the pool while
// it holds one (the listeners are read over the call's own connection; a new signature,
// and a new range of the counter that gives customers their keys, are stored on a
// connection outside the pool): every call answers, and every add fires the listener of
// its city once.
class EventsPoolTest : public ::testing::TestWithParam<int> {
 protected:
  // The sample's broker in the mode of the case, with a pool of max_db connections.
  void StartWithPool(SampleBroker& sample, int max_db) {
    ASSERT_TRUE(sample.Made());
    const std::string file = sample.Folder().Path() + "/qelserver.ini";
    std::string settings = testing::ReadFile(file);
    const size_t mode = settings.find("multi_process_mode=");
    ASSERT_NE(mode, std::string::npos);
    settings.replace(mode, settings.find('\n', mode) - mode, "multi_process_mode=" + std::to_string(GetParam()));
    settings.insert(settings.find("[SERVER]\n") + 9, "MaxDB=" + std::to_string(max_db) + "\n");
    testing::WriteFile(file, settings);
    sample.Start();
    ASSERT_TRUE(sample.Started()) << sample.Folder().Stderr();
  }
};

TEST_P(EventsPoolTest, APoolOfTwoServesSixteenClientsRegisteringAndFiringListeners) {
  constexpr int kClients = 16;
  constexpr int kCities = 4;
  SampleBroker sample;
  ASSERT_NO_FATAL_FAILURE(StartWithPool(sample, 2));

  std::vector<std::string> errors(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string city = "Pool" + std::to_string(i % kCities);
      const CallOutcome watched = sample.Call("sample.events.watch", {"CITY=" + city, "NOTE=desk " + city});
      const CallOutcome added = watched.exit_code != 0
                                    ? watched
                                    : sample.Call("sample.customers.add",
                                                  {"NAME=Pool client " + std::to_string(i), "CITY=" + city});
      if (added.exit_code != 0) errors[static_cast<size_t>(i)] = added.error + " ";
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(errors[static_cast<size_t>(i)], "") << "client " << i;
  const CallOutcome fired = sample.Call("sample.events.fired");
  ASSERT_EQ(fired.exit_code, 0) << fired.error;
  std::map<std::string, int> per_city;
  for (const auto& row : fired.rows) ++per_city[row.at("CITY")];
  for (int c = 0; c < kCities; ++c)
    EXPECT_EQ(per_city["Pool" + std::to_string(c)], kClients / kCities) << "Pool" << c;
  sample.Stop();
}

// A new customer's key comes from the counter service, which reserves a range of keys in
// the database the first time: with a pool of one, the add holds the only connection
// while it asks, and still answers its key.
TEST_P(EventsPoolTest, APoolOfOneAddsACustomerWhoseKeyNeedsANewRange) {
  SampleBroker sample;
  ASSERT_NO_FATAL_FAILURE(StartWithPool(sample, 1));
  for (const char* name : {"First of one", "Second of one"}) {
    const CallOutcome added = sample.Call("sample.customers.add", {std::string("NAME=") + name, "CITY=Solo"});
    ASSERT_EQ(added.exit_code, 0) << added.error;
    ASSERT_EQ(added.rows.size(), 1u);
    EXPECT_FALSE(added.rows[0].at("ID").empty());
  }
  sample.Stop();
}

INSTANTIATE_TEST_SUITE_P(ProcessModes, EventsPoolTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("SingleProcess") : std::string("Workers");
                         });

}  // namespace
}  // namespace qel::test
