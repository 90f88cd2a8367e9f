// A rebuild by copy killed at random moments: a child process runs the evolution and is
// killed; the next run completes the rebuild, and every row is there with its values.
// The seed of the kill moments is printed (QEL_KILL_SEED sets another). A kill that lands
// while the commit of a DROP TABLE writes its pages leaves the table in the embedded
// engine's catalogue with its pages freed (the drop frees them before the transaction's
// commit is written): reading it would stop the engine, so the next run drops such a
// leftover first, without reading it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "db/connection_factory_registry.h"
#include "db/data_source.h"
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

// The child of a cut drop: drops the table the rebuild saved, through a connection of the
// alias, and commits.
TEST(TableRebuildChild, DropTable) {
  const char* alias = std::getenv(kAliasVariable);
  if (!alias || !std::getenv(kDictionaryVariable)) GTEST_SKIP() << "runs as the child of the kill test";
  EvolutionDatabase::RegisterFactories();
  TDataSourceInfo info;
  GetDataSourceInfo(alias, info);
  ComPtr<IqelConnection> connection;
  GetConnectionFactory("FIREBIRD")->CreateConnection(alias, 0, connection.Receive());
  connection->ExecuteDDL("drop table evo");
  if (connection->InTransaction()) connection->Commit();
  connection->CloseDatabase();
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

  // The rebuild cut right before it drops the table: the copy holds every row, the record
  // says so, and the table's key is gone.
  void CopiedStage() {
    const std::string copy = "qelsys_dic_" + TDatabasePatcher::NameHash("evo");
    db_.Exec("create table " + copy + " (id integer, name varchar(10), old varchar(5))");
    db_.Exec("insert into " + copy + " (id, name, old) select id, name, old from evo");
    db_.Exec("insert into qelsys_activity (tablename, code, data) values ('evo', 1, 'Tabela copiada')");
    const std::string indexes =
        db_.Rows("select trim(rdb$index_name) from rdb$indices where rdb$relation_name = 'EVO'");
    ASSERT_NE(indexes, "");
    ASSERT_EQ(indexes.find('\n'), std::string::npos) << indexes;
    db_.Exec("drop index " + indexes);
  }

  // Runs the drop child under strace: counting its page writes (kill_at 0), or killed at
  // the write of that number. Answers the number of writes it saw.
  int DropUnderTrace(const std::string& strace, int kill_at) {
    const std::string log = folder_.Path() + "/writes.txt";
    std::vector<std::string> arguments = {"-f", "-o", log, "-e", "trace=pwrite64"};
    if (kill_at > 0) {
      arguments.push_back("-e");
      arguments.push_back("inject=pwrite64:signal=KILL:when=" + std::to_string(kill_at));
    }
    arguments.push_back(SelfProgram());
    arguments.push_back("--gtest_filter=TableRebuildChild.DropTable");
    TProcess child;
    child.SetOutputHandle(-1);
    child.Start(strace, arguments, "", true, false);
    EXPECT_EQ(child.WaitFor(120000), TProcess::WaitResult::kObject0);
    std::ifstream in(log);
    int writes = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("pwrite64(") != std::string::npos) ++writes;
    return writes;
  }

  // The page writes of the drop of a copied table, counted once under strace.
  void CountDropWrites(const std::string& strace, int* writes) {
    ASSERT_EQ(db_.Error(), "");
    Reset();
    ASSERT_NO_FATAL_FAILURE(CopiedStage());
    *writes = DropUnderTrace(strace, 0);
    ASSERT_GT(*writes, 12);
  }

  std::string CopiesLeft() {
    return db_.Rows("select count(*) from rdb$relations where rdb$relation_name starting "
                    "with 'QELSYS_DIC_'");
  }

  bool EvoLostItsPages() {
    return db_.Rows("select count(*) from rdb$relations r where r.rdb$relation_name = 'EVO' and "
                    "not exists (select 1 from rdb$pages p where p.rdb$relation_id = "
                    "r.rdb$relation_id and p.rdb$page_type = 4)") == "1";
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

  // The checksum of every row Reset wrote, evolved.
  static std::string EveryRowsChecksum() {
    int64_t old_sum = 0;
    for (int i = 1; i <= kRows; ++i) old_sum += i % 3;
    const int64_t n = kRows;
    return std::to_string(n) + "|" + std::to_string(n * (n + 1) / 2) + "|" +
           std::to_string(7 * n * (n + 1) / 2) + "|" + std::to_string(old_sum) + "|" +
           std::to_string(n);
  }

  std::string Checksum() {
    return db_.Rows("select count(*), sum(id), sum(name), sum(cast(old as integer)),"
                    " count(label) from evo");
  }

  EvolutionDatabase db_{TBackend::kFirebird};
  TempFolder folder_;
  std::string dictionary_;
};

TEST_F(TableRebuildKillTest, KilledRebuildResumesWithEveryRow) {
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
  EXPECT_EQ(expected, EveryRowsChecksum());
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
    EXPECT_EQ(CopiesLeft(), "0");
    EXPECT_EQ(db_.Rows("select tablename, code from qelsys_activity where code in (1,2,10)"), "");
    if (point + 1 < kKillPoints) Reset();
  }
}

// A drop killed in any of its later writes (where it gives the table's pages back and
// commits) while the catalogue may still list the pages: the next run drops the table
// again before reading it, and rebuilds it from the copy with every row. Read first, such a
// table answered pages no longer its own: the run dropped the copy as if the table were
// whole, a new copy took the freed pages and the rows were gone.
TEST_F(TableRebuildKillTest, ATableCutInItsOwnDropIsRebuiltFromTheCopy) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace to cut the drop";
  int writes = 0;
  ASSERT_NO_FATAL_FAILURE(CountDropWrites(strace, &writes));
  for (int at = writes / 2; at < writes; ++at) {
    SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(writes));
    Reset();
    ASSERT_NO_FATAL_FAILURE(CopiedStage());
    db_.Exec("update qelsys_activity set data = 'Apagando tabela' where tablename = 'evo' and code = 1");
    DropUnderTrace(strace, at);
    ASSERT_EQ(RunChild({}, false), 0u);
    EXPECT_EQ(Checksum(), EveryRowsChecksum());
    EXPECT_EQ(CopiesLeft(), "0");
  }
}

// A drop killed while its commit frees the table's pages leaves the table named without
// them. The kill lands on one of the last page writes of the drop (the ones between the
// freeing and the commit), found by counting them once.
TEST_F(TableRebuildKillTest, TableLeftWithoutPagesByACutDropIsDroppedUnread) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace to cut the drop";
  int writes = 0;
  ASSERT_NO_FATAL_FAILURE(CountDropWrites(strace, &writes));
  bool broken = false;
  for (int back : {6, 8, 4, 10, 3}) {
    Reset();
    ASSERT_NO_FATAL_FAILURE(CopiedStage());
    DropUnderTrace(strace, writes - back);
    if ((broken = EvoLostItsPages())) break;
  }
  if (!broken) GTEST_SKIP() << "no kill left the table without its pages (" << writes << " writes)";
  ASSERT_EQ(RunChild({}, false), 0u);
  EXPECT_EQ(Checksum(), EveryRowsChecksum());
  EXPECT_FALSE(EvoLostItsPages());
  EXPECT_EQ(CopiesLeft(), "0");
}

}  // namespace
}  // namespace qel::test
