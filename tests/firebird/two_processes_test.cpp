// Several processes write one embedded database file at once: the private engine root
// runs the engine in SuperClassic mode, which the default engine mode refuses.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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
