// Method extensions on the real broker with the sample application: the extension
// "customers.card_orders" runs after "customers.card" for the same customer and its row
// joins the card's; the class of the objects they work on is recorded once in
// QELSYS_CLASS however many first calls race for it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

// Reads the class table through a library of its own beside the sample's.
void PlaceClassProbe(const SampleBroker& sample) {
  const std::string folder = sample.Folder().Path();
  fs::create_directories(folder + "/probe_source");
  testing::WriteFile(folder + "/probe_source/classes.count.script",
                     "@param CLASS_NAME A250\n@field ROWS_FOUND N\n@field OID N\n"
                     "select count(*) as ROWS_FOUND, coalesce(min(OID), 0) as OID from QELSYS_CLASS "
                     "where QELSYS_CLASS = :CLASS_NAME\n");
  const std::string make = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder +
                           "/probe.qel' '" + folder + "/probe_source' >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
}

class MethodExtensionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker("probe.*");
    if (sample_->Made()) {
      PlaceClassProbe(*sample_);
      sample_->Start();
    }
  }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sample_->Made());
    ASSERT_TRUE(sample_->Started()) << sample_->Folder().Stderr();
  }

  static std::string ClassRows(const std::string& class_name, std::string* oid = nullptr) {
    const CallOutcome probe = sample_->Call("sample:probe.classes.count", {"CLASS_NAME=" + class_name});
    EXPECT_EQ(probe.exit_code, 0) << probe.error;
    if (probe.rows.size() != 1) return "no answer";
    if (oid != nullptr) *oid = probe.rows[0].at("OID");
    return probe.rows[0].at("ROWS_FOUND");
  }

  static SampleBroker* sample_;
};
SampleBroker* MethodExtensionsTest::sample_ = nullptr;

// The first calls of a fresh broker race to record the class; each still gets its card
// with the extension's row joined in, and the table holds the class once.
TEST_F(MethodExtensionsTest, RacingFirstCallsRecordTheClassOnceAndEachMergesItsRow) {
  ASSERT_EQ(ClassRows("SAMPLE.CUSTOMERS"), "0");
  struct Expected {
    const char* id;
    const char* name;
    const char* orders;
    const char* quantity;
  };
  const Expected kCards[] = {{"1", "Ana Souza", "2", "6"}, {"2", "Bruno Lima", "1", "1"}};
  std::vector<std::future<CallOutcome>> calls;
  std::vector<const Expected*> asked;
  for (int round = 0; round < 4; ++round) {
    for (const Expected& card : kCards) {
      asked.push_back(&card);
      calls.push_back(std::async(std::launch::async, [id = std::string(card.id)] {
        return sample_->Call("sample.customers.card", {"ID=" + id});
      }));
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    const CallOutcome card = calls[i].get();
    ASSERT_EQ(card.exit_code, 0) << card.error;
    ASSERT_EQ(card.rows.size(), 1u);
    EXPECT_EQ(card.rows[0].at("ID"), asked[i]->id);
    EXPECT_EQ(card.rows[0].at("NAME"), asked[i]->name);
    EXPECT_EQ(card.rows[0].at("ORDER_COUNT"), asked[i]->orders) << "customer " << asked[i]->id;
    EXPECT_EQ(card.rows[0].at("ORDERED_QTY"), asked[i]->quantity) << "customer " << asked[i]->id;
  }
  std::string oid;
  EXPECT_EQ(ClassRows("SAMPLE.CUSTOMERS", &oid), "1");
  EXPECT_EQ(sample_->Folder().CountOf("CLASS_RECORDED NAME:SAMPLE.CUSTOMERS"), 1);
  // The extension ran after the method, for its object and class.
  EXPECT_GE(sample_->Folder().CountOf("RUNNING_EXTENSION NAME:sample.customers.card_orders"), 8);
  EXPECT_GE(sample_->Folder().CountOf("END_RUNNING_EXTENSION METHOD:sample.customers.card"), 8);
}

// A customer without a card has no row for the extension to join: the answer stays empty.
TEST_F(MethodExtensionsTest, AMissingObjectGetsNoRow) {
  const CallOutcome card = sample_->Call("sample.customers.card", {"ID=999"});
  ASSERT_EQ(card.exit_code, 0) << card.error;
  EXPECT_TRUE(card.rows.empty());
}

// The extension reads the orders as they are now: one more order shows on the card.
TEST_F(MethodExtensionsTest, TheExtensionSeesTheOrdersAsTheyAreNow) {
  const CallOutcome before = sample_->Call("sample.customers.card", {"ID=3"});
  ASSERT_EQ(before.exit_code, 0) << before.error;
  ASSERT_EQ(before.rows.size(), 1u);
  const CallOutcome placed = sample_->Call("sample.orders.place",
                                           {"CUSTOMER_ID=3", "PRODUCT_ID=2", "QTY=4"});
  ASSERT_EQ(placed.exit_code, 0) << placed.error;
  const CallOutcome card = sample_->Call("sample.customers.card", {"ID=3"});
  ASSERT_EQ(card.exit_code, 0) << card.error;
  ASSERT_EQ(card.rows.size(), 1u);
  EXPECT_EQ(std::stoi(card.rows[0].at("ORDER_COUNT")), std::stoi(before.rows[0].at("ORDER_COUNT")) + 1);
  EXPECT_EQ(std::stoi(card.rows[0].at("ORDERED_QTY")), std::stoi(before.rows[0].at("ORDERED_QTY")) + 4);
  EXPECT_EQ(card.rows[0].at("NAME"), "Carla Dias");
}

}  // namespace
}  // namespace qel::test
