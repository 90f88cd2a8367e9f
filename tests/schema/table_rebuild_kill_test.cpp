// A rebuild by copy killed at random moments: a child process runs the evolution and is
// killed; the next run completes the rebuild, and every row is there with its values.
// The seed of the kill moments is printed (QEL_KILL_SEED sets another). Not in the
// default run: a kill that lands while the commit of a DROP TABLE writes its pages can
// leave the table in the embedded engine's catalogue with its pages gone; every later
// read or drop of it ends in an internal consistency check ("missing pointer page",
// then "can't continue after bugcheck"), which no run of ours can complete. The database
// writes through (forced writes, the engine's default for a new database), so it is not
// pages a killed process left unwritten: the drop's own work at commit frees the table's
// pages before the row that names the table is gone. Run it with
// --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "foundation/process.h"
#include "schema/patcher_fixture.h"
#include "schema/table_evolution_fixture.h"
#include "schema/table_steps.h"

namespace qel::test {
namespace {

constexpr const char* kAliasVariable = "QEL_REBUILD_ALIAS";
constexpr const char* kDictionaryVariable = "QEL_REBUILD_DICTIONARY";
constexpr int kRows = 1000;
constexpr int kKillPoints = 20;

constexpr const char* kStart =
    "table EVO\n field ID type=3 flags=required\n field NAME type=1 size=10\n"
    " field OLD type=1 size=5\n index EVO fields=ID flags=primary,unique\nend\n";
constexpr const char* kTarget =
    "table EVO\n field ID type=3 flags=required\n field NAME type=3\n"
    " field LABEL type=1 size=10 default=none\n index EVO fields=ID flags=primary,unique\n"
    " index EVO_NAME fields=NAME flags=descending\nend\n";

std::string SelfProgram() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The child: one evolution of the alias to the dictionary the environment names.
TEST(TableRebuildChild, Evolve) {
  const char* alias = std::getenv(kAliasVariable);
  const char* dictionary = std::getenv(kDictionaryVariable);
  if (!alias || !dictionary) GTEST_SKIP() << "runs as the child of the kill test";
  SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); });
  EvolutionDatabase::RegisterFactories();
  std::ifstream in(dictionary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PatcherRun run(text, alias);
  const bool ok = run.Execute(true);
  std::string messages;
  for (const TPatcherEvent& e : run.events) messages += e.object + ": " + e.message + "\n";
  EXPECT_TRUE(ok) << messages;
  SetPatcherTableSteps(nullptr);
}

class TableRebuildKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); });
    dictionary_ = folder_.Path() + "/target.txt";
    std::ofstream(dictionary_) << kTarget;
    ::setenv(kAliasVariable, db_.Alias().c_str(), 1);
    ::setenv(kDictionaryVariable, dictionary_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kAliasVariable);
    ::unsetenv(kDictionaryVariable);
    SetPatcherTableSteps(nullptr);
  }

  void Reset() {
    db_.DropTables({"evo", "qelsys_dic_" + TDatabasePatcher::NameHash("evo")});
    PatcherRun run(kStart, db_.Alias());
    ASSERT_TRUE(run.Execute(true));
    db_.ExecDirect("execute block as declare i int = 1; begin while (i <= " + std::to_string(kRows) +
             ") do begin insert into evo(id,name,old) values(:i, :i * 7, mod(:i, 3)); i = i + 1;"
             " end end");
  }

  // Starts the child; kills it after the delay, or lets it end and answers its exit code.
  uint32_t RunChild(std::chrono::microseconds delay, bool kill) {
    TProcess child;
    child.SetOutputHandle(-1);
    child.Start(SelfProgram(), {"--gtest_filter=TableRebuildChild.Evolve"}, "", true, false);
    if (kill) {
      std::this_thread::sleep_for(delay);
      ::kill(child.ProcessId(), SIGKILL);
    }
    EXPECT_EQ(child.WaitFor(120000), TProcess::WaitResult::kObject0);
    return child.ExitCode();
  }

  // Runs the evolution to its end: a run that meets the leftovers of a killed one may
  // fail (the error says why) and leave them for the next; the third must succeed.
  void Complete(std::chrono::microseconds killed_after) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (RunChild({}, false) == 0) return;
      std::printf("run %d after a kill at %lld us failed\n", attempt,
                  static_cast<long long>(killed_after.count()));
      std::fflush(stdout);
    }
    ADD_FAILURE() << "no run completed the evolution after a kill at " << killed_after.count()
                  << " us";
  }

  std::string Checksum() {
    return db_.Rows("select count(*), sum(id), sum(name), sum(cast(old as integer)),"
                    " count(label) from evo");
  }

  EvolutionDatabase db_{TBackend::kFirebird};
  TempFolder folder_;
  std::string dictionary_;
};

TEST_F(TableRebuildKillTest, DISABLED_KilledRebuildResumesWithEveryRow) {
  ASSERT_EQ(db_.Error(), "");
  const char* seed_text = std::getenv("QEL_KILL_SEED");
  const uint32_t seed = seed_text ? static_cast<uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 7474u;
  std::printf("kill seed %u\n", seed);
  std::fflush(stdout);
  std::mt19937 random(seed);
  Reset();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunChild({}, false), 0u);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const std::string expected = Checksum();
  int64_t old_sum = 0;
  for (int i = 1; i <= kRows; ++i) old_sum += i % 3;
  const int64_t n = kRows;
  EXPECT_EQ(expected, std::to_string(n) + "|" + std::to_string(n * (n + 1) / 2) + "|" +
                          std::to_string(7 * n * (n + 1) / 2) + "|" + std::to_string(old_sum) +
                          "|" + std::to_string(n));
  // Kills land on a fresh start or on what earlier kills left; every so often a run
  // completes the evolution and the rows are checked.
  std::uniform_int_distribution<int64_t> moment(0, whole.count());
  std::bernoulli_distribution complete(0.5);
  Reset();
  for (int point = 0; point < kKillPoints; ++point) {
    const std::chrono::microseconds delay(moment(random));
    RunChild(delay, true);
    if (point + 1 < kKillPoints && !complete(random)) continue;
    Complete(delay);
    EXPECT_EQ(Checksum(), expected) << "killed after " << delay.count() << " us";
    EXPECT_EQ(db_.Rows("select count(*) from rdb$relations where rdb$relation_name starting "
                       "with 'QELSYS_DIC_'"),
              "0");
    EXPECT_EQ(db_.Rows("select tablename, code from qelsys_activity where code in (1,2,10)"), "");
    if (point + 1 < kKillPoints) Reset();
  }
}

}  // namespace
}  // namespace qel::test
