// The change log on the sample (turned on in its settings): what a call changed reaches
// the day files, and a delete or an update that found no row publishes nothing,
// so that a replica never replays a change that did not happen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/sample_fixture.h"
#include "e2e/sample_users.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

constexpr char kUser[] = "changelog";
constexpr char kPassword[] = "Changelog-pw-5d2e";

// The lines of one of the sample's change files, across the day folders.
int ChangeLineCount(const std::string& folder, const std::string& table) {
  int count = 0;
  std::error_code ignored;
  for (const auto& day : fs::directory_iterator(folder + "/logs", ignored)) {
    if (!day.is_directory() || day.path().filename().string().rfind('_', 0) == 0) continue;
    const fs::path file = day.path() / ("sample." + table + ".log");
    if (!fs::exists(file)) continue;
    const std::string text = testing::ReadFile(file.string());
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1))
      ++count;
  }
  return count;
}

class ChangeLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker();
    if (sample_->Made()) users_error_ = PrepareSampleUsers(*sample_);
    sample_->Start();
    if (sample_->Started() && users_error_.empty())
      WriteSampleUser(*sample_, "replicas", kUser, kPassword);
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_EQ(users_error_, "");
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
    ASSERT_EQ(login_.LogIn(sample_->Port(), kUser, kPassword, "sample"), "");
  }

  static SampleBroker* sample_;
  static std::string users_error_;
  ThreadLogin login_;
};
SampleBroker* ChangeLogTest::sample_ = nullptr;
std::string ChangeLogTest::users_error_;

TEST_F(ChangeLogTest, AStatementThatChangesNoRowPublishesNothing) {
  const TypedOutcome placed = sample_->CallTyped(
      "sample.orders.place", {{"CUSTOMER_ID", Variant(int32_t{3})},
                              {"PRODUCT_ID", Variant(int32_t{2})},
                              {"QTY", Variant(int32_t{1})}});
  ASSERT_EQ(placed.error, "");
  ASSERT_EQ(placed.rows.size(), 1u);
  const int32_t order = static_cast<int32_t>(VarToInteger(placed.rows[0].at("ID")));
  const std::string folder = sample_->Folder().Path();
  // The order's insert and its stock update.
  ASSERT_EQ(ChangeLineCount(folder, "ORDERS"), 1);
  ASSERT_EQ(ChangeLineCount(folder, "PRODUCTS"), 1);

  struct Step {
    const char* what;
    int32_t id;
    int orders;    // lines of ORDERS after the step
    int products;  // lines of PRODUCTS after the step
  };
  const Step steps[] = {
      {"the cancel deletes the order and gives the stock back", order, 2, 2},
      {"a second cancel finds no order", order, 2, 2},
      {"a third cancel finds no order", order, 2, 2},
      {"a cancel of an order that never was", 987654321, 2, 2},
  };
  for (const Step& step : steps) {
    const TypedOutcome cancelled =
        sample_->CallTyped("sample.orders.cancel", {{"ID", Variant(step.id)}});
    ASSERT_EQ(cancelled.error, "") << step.what;
    EXPECT_EQ(ChangeLineCount(folder, "ORDERS"), step.orders) << step.what;
    EXPECT_EQ(ChangeLineCount(folder, "PRODUCTS"), step.products) << step.what;
  }
}

}  // namespace
}  // namespace qel::test
