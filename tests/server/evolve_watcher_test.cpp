#include "server/control/evolve_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/control/broker_control.h"
#include "server/seams/data_pool_services.h"
#include "server/server.h"
#include "server/server_fixture.h"

namespace qel::test {
namespace {

class EvolveWatcherTest : public ServerFixture {
 protected:
  bool Called(const std::string& call) const {
    const auto calls = Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

TEST_F(EvolveWatcherTest, TheServerListensWhileItLives) {
  {
    TqelServer server;
    EXPECT_TRUE(Called("AddEvolveListener"));
    EXPECT_FALSE(Called("RemoveEvolveListener"));
  }
  EXPECT_TRUE(Called("RemoveEvolveListener"));
}

// The master pauses itself for the evolution (flushing the pooled connections' metadata)
// and resumes afterwards; it has no master to tell.
TEST_F(EvolveWatcherTest, AMasterPausesAndResumesItself) {
  TqelServer server;
  std::vector<int32_t> told;
  TqelEvolveWatcher watcher(server, [&](int32_t message) { told.push_back(message); });
  ClearCalls();
  watcher.BeforeEvolve("DB", true);
  EXPECT_TRUE(server.Paused());
  EXPECT_TRUE(Called("FlushDataPools(true)"));
  EXPECT_FALSE(server.WaitOperational(0));
  watcher.AfterEvolve("DB");
  EXPECT_FALSE(server.Paused());
  EXPECT_TRUE(server.WaitOperational(0));
  EXPECT_TRUE(told.empty());
}

// A worker's evolution pauses its master too, and resumes it afterwards.
TEST_F(EvolveWatcherTest, AWorkerPausesItsMasterToo) {
  TqelServer server;
  server.SetWorkerNumber(0);
  std::vector<int32_t> told;
  TqelEvolveWatcher watcher(server, [&](int32_t message) { told.push_back(message); });
  watcher.BeforeEvolve("DB", true);
  EXPECT_TRUE(server.Paused());
  EXPECT_EQ(told, std::vector<int32_t>{kControlPause});
  watcher.AfterEvolve("DB");
  EXPECT_FALSE(server.Paused());
  EXPECT_EQ(told, (std::vector<int32_t>{kControlPause, kControlResume}));
}

// A master that cannot be told does not stop the evolution.
TEST_F(EvolveWatcherTest, AMasterThatCannotBeToldIsLogged) {
  TqelServer server;
  server.SetWorkerNumber(0);
  TqelEvolveWatcher watcher(server, [](int32_t) { throw Exception("Target not found"); });
  watcher.BeforeEvolve("DB", true);
  watcher.AfterEvolve("DB");
  EXPECT_FALSE(server.Paused());
  const auto lines = LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line == "EVOLVE_MASTER_NOT_TOLD:Target not found";
  }));
}

// An evolution of tables pauses nothing, and the end of any evolution resumes only what
// the watcher paused: a server paused by its administrator stays paused.
TEST_F(EvolveWatcherTest, OnlyAFullEvolutionPausesAndOnlyItsPauseIsUndone) {
  TqelServer server;
  std::vector<int32_t> told;
  TqelEvolveWatcher watcher(server, [&](int32_t message) { told.push_back(message); });
  watcher.BeforeEvolve("DB", false);
  EXPECT_FALSE(server.Paused());
  server.SetPaused(true);
  watcher.AfterEvolve("DB");
  EXPECT_TRUE(server.Paused());
  server.SetPaused(false);
  EXPECT_TRUE(told.empty());
}

// The evolved data source's trace table may have come or changed with the schema: its
// next request reads it again; the other data sources keep what they read.
TEST_F(EvolveWatcherTest, TheEvolvedDataSourceReadsItsTraceTableAgain) {
  // Pools without tables: every reading of a trace table fails, and is logged once.
  RegisterDataPoolServices(MakeNullDataPoolServices());
  TqelServer server;
  TqelEvolveWatcher watcher(server, [](int32_t) {});
  auto readings = [this](const std::string& alias) {
    const auto lines = LogLines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("Error reading trace definition table for " + alias + ":", 0) == 0;
    });
  };
  for (int round = 0; round < 2; ++round) {
    for (const char* alias : {"DB", "OTHER"}) {
      const TqelTraceEntry entry = server.TraceSettings(alias, "ana", "x.y.z");
      EXPECT_EQ(entry.trace_level + entry.trace_limit + entry.trace_type, 0);
    }
  }
  EXPECT_EQ(readings("DB"), 1);
  EXPECT_EQ(readings("OTHER"), 1);
  watcher.BeforeEvolve("DB", true);
  watcher.AfterEvolve("DB");
  for (const char* alias : {"DB", "OTHER"}) server.TraceSettings(alias, "ana", "x.y.z");
  EXPECT_EQ(readings("DB"), 2);
  EXPECT_EQ(readings("OTHER"), 1);
  // An evolution of tables alone (no pause) also ends with a new reading.
  watcher.AfterEvolve("DB");
  server.TraceSettings("DB", "ana", "x.y.z");
  EXPECT_EQ(readings("DB"), 3);
}

}  // namespace
}  // namespace qel::test
