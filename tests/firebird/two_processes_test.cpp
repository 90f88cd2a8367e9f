// Several processes write one embedded database file at once: the private engine root
// runs the engine in SuperClassic mode, which the default engine mode refuses. A process
// killed in the middle of its work (a worker process of the broker, say) holds up the
// others only briefly.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "firebird/fb_fixture.h"

extern char** environ;

namespace qel::test {
namespace {

constexpr int kRowsPerProcess = 100;

// Runs only inside a child started by the test below.
TEST(FbTwoProcesses, ChildWrites) {
  const char* path = std::getenv("QEL_FB_CHILD_DB");
  if (!path) GTEST_SKIP() << "started by WriteOneFile";
  TIBDatabase db;
  db.DatabaseName = path;
  db.Params = {"user_name=SYSDBA", "password=" + TestPassword()};
  db.Open();
  for (int k = 0; k < kRowsPerProcess; ++k) {
    TIBTransaction tr(db);
    tr.Params = {"read_committed", "rec_version", "wait", "lock_timeout=10"};
    tr.StartTransaction();
    TIBSQL ins(db, &tr);
    ins.SetSQL("insert into w(pid, n) values(:pid, :n)");
    ins.Prepare();
    ins.SetParamInt64(0, getpid());
    ins.SetParamInt64(1, k);
    ins.ExecQuery();
    tr.Commit();
  }
}

// Runs only inside a child started by the test below: adds a row and keeps its transaction
// open until it is killed.
TEST(FbTwoProcesses, ChildHoldsARowUntilKilled) {
  const char* path = std::getenv("QEL_FB_HOLD_DB");
  const char* ready = std::getenv("QEL_FB_HOLD_READY");
  if (!path || !ready) GTEST_SKIP() << "started by ALockOfAKilledProcessIsFreedWithinSeconds";
  TIBDatabase db;
  db.DatabaseName = path;
  db.Params = {"user_name=SYSDBA", "password=" + TestPassword()};
  db.Open();
  TIBTransaction tr(db);
  tr.Params = {"read_committed", "rec_version", "wait"};
  tr.StartTransaction();
  TIBSQL ins(db, &tr);
  ins.SetSQL("insert into held(id) values(1)");
  ins.ExecQuery();
  FILE* mark = std::fopen(ready, "w");
  if (mark) std::fclose(mark);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// The child of ALockOfAKilledProcessIsFreedWithinSeconds, started without waiting for it.
pid_t SpawnHoldingChild(const std::vector<std::string>& assignments) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const std::string& assignment : assignments) env_text.push_back(assignment);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=FbTwoProcesses.ChildHoldsARowUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return 0;
  return pid;
}

class FbTwoProcessesTest : public FbDatabaseTest {};

TEST_F(FbTwoProcessesTest, WriteOneFile) {
  if (UsingServer()) GTEST_SKIP() << "embedded only";
  Exec("create table w(pid integer, n integer)");
  // The parent keeps its own attachment open meanwhile.
  RunChildTests("FbTwoProcesses.ChildWrites", "QEL_FB_CHILD_DB=" + name_, 2);
  TIBTransaction tr(*db_);
  tr.StartTransaction();
  TIBSQL q(*db_, &tr);
  q.SetSQL("select count(*), count(distinct pid) from w");
  q.ExecQuery();
  EXPECT_EQ(q.FieldAsInt64(0), 2 * kRowsPerProcess);
  EXPECT_EQ(q.FieldAsInt64(1), 2);
}

// A process killed while its transaction holds a row: once it is gone (and collected), the
// next writer of that row waits about one lock-manager scan for its locks to be freed, not
// the engine's default of ten seconds.
TEST_F(FbTwoProcessesTest, ALockOfAKilledProcessIsFreedWithinSeconds) {
  if (UsingServer()) GTEST_SKIP() << "embedded only";
  Exec("create table held(id integer not null primary key)");
  const std::string ready = folder_->Path() + "/held.ready";
  const pid_t child = SpawnHoldingChild({"QEL_FB_HOLD_DB=" + name_, "QEL_FB_HOLD_READY=" + ready});
  ASSERT_GT(child, 0);
  struct stat seen {};
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::stat(ready.c_str(), &seen) != 0 && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool held = ::stat(ready.c_str(), &seen) == 0;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(held) << "the child did not add its row";

  const auto start = std::chrono::steady_clock::now();
  TIBTransaction tr(*db_);
  tr.Params = {"read_committed", "rec_version", "wait", "lock_timeout=60"};
  tr.StartTransaction();
  TIBSQL ins(*db_, &tr);
  ins.SetSQL("insert into held(id) values(1)");
  ins.ExecQuery();
  tr.Commit();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The engine's default would be ten seconds and more.
  EXPECT_LT(waited.count(), 7000);
}

TEST(FbEngineRoot, PrivateRootHasItsOwnSettings) {
  if (UsingServer()) GTEST_SKIP() << "embedded only";
  const std::string root = PrepareEngineRoot();
  EXPECT_EQ(std::string(std::getenv("FIREBIRD")), root);
  FILE* conf = std::fopen((root + "/firebird.conf").c_str(), "r");
  ASSERT_NE(conf, nullptr);
  char text[512] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, conf);
  std::fclose(conf);
  EXPECT_NE(std::string(text, n).find("ServerMode = SuperClassic"), std::string::npos);
  EXPECT_EQ(access((root + "/plugins/libEngine12.so").c_str(), R_OK), 0);
}

}  // namespace
}  // namespace qel::test
