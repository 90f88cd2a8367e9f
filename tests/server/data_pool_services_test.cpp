#include "server/data_pool_services.h"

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
  try {
    none.CreateDataPool(nullptr, nullptr, 0);
    FAIL() << "a pool was made";
  } catch (const EDataPoolUnavailable& error) {
    EXPECT_STREQ(error.what(), "No data sources: the data pool is not part of this broker");
    EXPECT_EQ(error.ClassName(), "EDataPoolUnavailable");
  }
}

TEST(DataPoolServices, TheRegisteredPoolAnswers) {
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
