#include "wire/bandwidth_control.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// Restores the process-wide limit when a test ends.
class BandwidthTest : public ::testing::Test {
 protected:
  ~BandwidthTest() override { SetMaxBandwidth(0); }
};

TEST_F(BandwidthTest, BudgetIsTheLimitInKilobitsWithThreePercentMargin) {
  struct Case {
    int32_t kbits;
    int32_t budget;
  } const cases[] = {{0, 0}, {1, 132}, {8, 1055}, {1000, 131840}, {100000, 13184000}};
  for (const Case& c : cases) {
    SetMaxBandwidth(c.kbits);
    EXPECT_EQ(TBandWidthControl().Budget(), c.budget) << c.kbits;
  }
}

TEST(ThrottleDelayTest, SleepsWhileTheRateRunsAboveTheShare) {
  struct Case {
    int64_t counted;
    double elapsed;
    int32_t budget;
    int32_t active;
    int32_t delay;
  } const cases[] = {
      {1000, 1.0, 1000, 1, -1},   // exactly at the share
      {1000, 2.0, 1000, 1, -1},   // below it
      {1100, 1.0, 1000, 1, 100},  // 1.1 s worth of bytes after 1 s
      {1000, 1.0, 1000, 2, 500},  // two transfers halve the share: 2 s worth, capped
      {1000, 0.9, 4000, 2, -1},
      {1200, 1.0, 1000, 0, 200},  // no transfer counted: the whole budget, as for one
      {1200, 1.0, 1000, 1, 200},
      {10, 0.0, 1000, 1, 10},     // nothing elapsed yet
      {10, 1.0, 1, 5, 500},       // a share below one byte counts as one
      {1001, 1.0, 1000, 1, 1},
      {10000, 1.0, 1000, 1, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrottleDelay(c.counted, c.elapsed, c.budget, c.active), c.delay)
        << c.counted << " bytes in " << c.elapsed << " s, budget " << c.budget << ", "
        << c.active << " active";
  }
}

TEST_F(BandwidthTest, ThrottleWithoutATransferCountedReturns) {
  ASSERT_EQ(ActiveTransfers(), 0);
  SetMaxBandwidth(1000000);
  TBandWidthControl control;
  control.Start();
  control.Throttle(100);
  control.Throttle(100);
  SUCCEED();
}

TEST_F(BandwidthTest, WithoutALimitThrottleCountsNothing) {
  TBandWidthControl control;
  EXPECT_EQ(control.Budget(), 0);
  control.Throttle(1 << 30);
  SUCCEED();
}

TEST(TransferCountTest, AddAndRemoveBalance) {
  const int32_t before = ActiveTransfers();
  AddTransfer();
  AddTransfer();
  EXPECT_EQ(ActiveTransfers(), before + 2);
  RemoveTransfer();
  RemoveTransfer();
  EXPECT_EQ(ActiveTransfers(), before);
}

}  // namespace
}  // namespace qel
