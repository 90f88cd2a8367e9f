/*
 * Checks the process-wide place where a data pool is registered, with and without a pool in it.
 * DataPoolServices gives a usable object in both cases, so callers need no null check. Each test
 * ends with no pool registered, so nothing is left for the next one.
 */
#include "server/seams/data_pool_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/server_fixture.h"

namespace qel {
namespace {

TEST(DataPoolServices, WithoutADataPoolNothingHappensAndNoPoolIsMade) {
  RegisterDataPoolServices(nullptr);
  EXPECT_FALSE(DataPoolAvailable());
  TDataPoolServices& none = DataPoolServices();
  none.Start();
  none.SetIsWorkerProcess(true);
  none.SetCleanupOnFirstConnection(true);
  none.FlushDataPools(false);
  none.ReopenChangeLogFiles();
  none.FlushChangeLogs();
  none.CloseChangeLogFiles();
  none.CloseAllPooledConnections();
  // Methods still run without data sources: the pool refuses only data-source work.
  EXPECT_TRUE(none.CreateDataPool(nullptr, nullptr, 0));
}

TEST(DataPoolServices, TheRegisteredPoolAnswers) {
  // The list is shared with the pool, so it can still be read after the registration of null has
  // taken the pool away.
  auto calls = std::make_shared<std::vector<std::string>>();
  RegisterDataPoolServices(std::make_unique<test::RecordingDataPool>(calls));
  EXPECT_TRUE(DataPoolAvailable());
  DataPoolServices().FlushDataPools(false);
  DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  RegisterDataPoolServices(nullptr);
  EXPECT_FALSE(DataPoolAvailable());
  EXPECT_EQ(*calls, (std::vector<std::string>{"FlushDataPools(false)", "CreateDataPool"}));
}

}  // namespace
}  // namespace qel
