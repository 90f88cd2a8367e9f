// Two real brokers on one PostgreSQL database (the private test server) serialise on a
// database-wide lock: the locked section of a call on the second broker waits until the
// locked section of a call on the first has ended. The first call is held inside its
// section by a row this test keeps locked (a psql session of its own), so every step is
// a wait on something the test can see in the server's session list, never a pause.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

constexpr char kDatabaseLockSchema[] =
    "drop table if exists LOCK_GATE; drop table if exists LOCK_LOG;\n"
    "create table LOCK_GATE (ID integer not null primary key, N integer);\n"
    "insert into LOCK_GATE values (1, 0);\n"
    "create table LOCK_LOG (SEQ serial primary key, WHO varchar(10));\n";

// object.method -> source.
const std::vector<std::pair<std::string, std::string>> kDatabaseLockMethods = {
    // Inside the lock it passes the gate (which the test may hold shut), then signs.
    {"gate.pass", R"(@param WHO A10
#LOCK(gate);
update LOCK_GATE set N = N + 1 where ID = 1;
insert into LOCK_LOG (WHO) values (:WHO)
)"},
    // Inside the same lock it only signs: nothing but the lock can hold it up.
    {"gate.sign", R"(@param WHO A10
#LOCK(gate);
insert into LOCK_LOG (WHO) values (:WHO)
)"},
};

std::string LockTestOutput(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Waits (bounded) until the statement's single value reads `expected`.
bool WaitForLockTestValue(const std::string& sql, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (LockTestOutput(PgServer::Psql(sql)) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A psql session of the test's own that keeps the gate's row locked until Open.
class LockTestGate {
 public:
  LockTestGate() {
    const std::string command = "psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                                std::to_string(PgServer::Port()) + " -U qel -d qeltest >/dev/null 2>&1";
    session_ = ::popen(command.c_str(), "w");
    if (session_ == nullptr) return;
    std::fputs("begin;\nselect N from LOCK_GATE where ID = 1 for update;\n", session_);
    std::fflush(session_);
  }
  ~LockTestGate() { Open(); }
  bool Started() const { return session_ != nullptr; }
  void Open() {
    if (session_ == nullptr) return;
    std::fputs("commit;\n", session_);
    ::pclose(session_);
    session_ = nullptr;
  }

 private:
  FILE* session_ = nullptr;
};

class DatabaseLockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PgServer::Start()) return;
    const std::string loaded = PgServer::Psql(kDatabaseLockSchema);
    made_ = loaded.find("ERROR") == std::string::npos;
    for (ScriptBroker*& broker : brokers_) {
      broker = new ScriptBroker("log_level=1\nanonymous_methods=lockroad.*\n");
      const std::string folder = broker->Folder().Path();
      const std::string file = folder + "/qeldatasources.ini";
      testing::WriteFile(file, "[DataSources]\nlockroad=" + PgServer::DataSourceEntry() + "\n");
      ::chmod(file.c_str(), 0600);
      fs::create_directories(folder + "/source");
      for (const auto& [name, text] : kDatabaseLockMethods)
        testing::WriteFile(folder + "/source/" + name + ".script", text);
      const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder + "/lockroad.qel' '" +
                               folder + "/source' >/dev/null";
      made_ = made_ && std::system(make.c_str()) == 0;
      broker->Start();
    }
  }
  static void TearDownTestSuite() {
    for (ScriptBroker*& broker : brokers_) {
      delete broker;
      broker = nullptr;
    }
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << PgServer::Error();
    for (ScriptBroker* broker : brokers_) ASSERT_TRUE(broker->Started()) << broker->Folder().Stderr();
    PgServer::Psql("delete from LOCK_LOG;");
  }

  static std::string Signatures() {
    return LockTestOutput(PgServer::Psql("select string_agg(WHO, ',' order by SEQ) from LOCK_LOG;"));
  }

  static inline bool made_ = false;
  static inline ScriptBroker* brokers_[2] = {nullptr, nullptr};
};

TEST_F(DatabaseLockTest, SecondBrokersLockedSectionWaitsForTheFirsts) {
  LockTestGate gate;
  ASSERT_TRUE(gate.Started());
  ASSERT_TRUE(WaitForLockTestValue("select count(*) from pg_stat_activity where state = 'idle in transaction' "
                           "and query ilike '%for update%';",
                           "1"));
  // The first broker's call takes the lock and stops at the gate.
  std::future<CallOutcome> first =
      std::async(std::launch::async, [] { return brokers_[0]->Call("lockroad.gate.pass", {"WHO=first"}); });
  EXPECT_TRUE(WaitForLockTestValue("select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                           "and query ilike '%lock_gate%' and query not ilike '%for update%';",
                           "1"));
  // The second broker's call waits for the lock, not for the gate.
  std::future<CallOutcome> second =
      std::async(std::launch::async, [] { return brokers_[1]->Call("lockroad.gate.sign", {"WHO=second"}); });
  EXPECT_TRUE(WaitForLockTestValue("select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                           "and wait_event = 'advisory';",
                           "1"));
  EXPECT_EQ(Signatures(), "");
  gate.Open();
  const CallOutcome passed = first.get();
  const CallOutcome signed_after = second.get();
  EXPECT_EQ(passed.exit_code, 0) << passed.error;
  EXPECT_EQ(signed_after.exit_code, 0) << signed_after.error;
  EXPECT_EQ(Signatures(), "first,second");
}

// Without a holder the lock costs no wait: both brokers' calls run one after the other.
TEST_F(DatabaseLockTest, FreeLockLetsEitherBrokerIn) {
  for (int round = 0; round < 2; ++round) {
    for (ScriptBroker* broker : brokers_) {
      const CallOutcome signed_now = broker->Call("lockroad.gate.sign", {"WHO=" + std::to_string(round)});
      EXPECT_EQ(signed_now.exit_code, 0) << signed_now.error;
    }
  }
  EXPECT_EQ(Signatures(), "0,0,1,1");
}

}  // namespace
}  // namespace qel::test
