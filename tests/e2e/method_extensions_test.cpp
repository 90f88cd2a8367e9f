// Method extensions on the real broker with the sample application: the extension
// "customers.card_orders" runs after "customers.card" for the same customer and its row
// joins the card's; the class of the objects they work on is recorded once in
// QELSYS_CLASS however many first calls race for it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "e2e/sample_fixture.h"

namespace qel::test {
namespace {

// Reads the class and instance tables through a library of its own beside the sample's.
void PlaceClassProbe(const SampleBroker& sample) {
  const std::string folder = sample.Folder().Path();
  fs::create_directories(folder + "/probe_source");
  testing::WriteFile(folder + "/probe_source/classes.count.script",
                     "@param CLASS_NAME A250\n@field ROWS_FOUND N\n@field OID N\n"
                     "select count(*) as ROWS_FOUND, coalesce(min(OID), 0) as OID from QELSYS_CLASS "
                     "where QELSYS_CLASS = :CLASS_NAME\n");
  testing::WriteFile(folder + "/probe_source/classes.instances.script",
                     "@param OBJECT_ID A60\n@field ROWS_FOUND N\n@field BASE_NAME A250\n"
                     "@field INHERITED_NAME A250\n"
                     "select count(*) as ROWS_FOUND, max(b.QELSYS_CLASS) as BASE_NAME, "
                     "max(d.QELSYS_CLASS) as INHERITED_NAME from QELSYS_INSTANCE i "
                     "join QELSYS_CLASS b on b.OID = i.BASE_CLASS "
                     "join QELSYS_CLASS d on d.OID = i.INHERITED_CLASS "
                     "where i.INSTANCE_BASE_CLASS = :OBJECT_ID\n");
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

// A derived method of the read kind: its parent (the card, with the card's own extension)
// runs first, and its row fills what the method's row leaves empty.
TEST_F(MethodExtensionsTest, ADerivedReadTakesWhatItsRowLeavesEmptyFromItsParent) {
  const CallOutcome profile = sample_->Call("sample.customers.profile", {"ID=2"});
  ASSERT_EQ(profile.exit_code, 0) << profile.error;
  ASSERT_EQ(profile.rows.size(), 1u);
  EXPECT_EQ(profile.rows[0].at("ID"), "2");
  EXPECT_EQ(profile.rows[0].at("NAME"), "Bruno Lima");
  EXPECT_EQ(profile.rows[0].at("CITY"), "Porto");
  EXPECT_EQ(profile.rows[0].at("ORDER_COUNT"), "1");
  EXPECT_TRUE(sample_->Folder().WaitForLine("RUNNING_INHERITED_EXTENSION NAME:sample.customers.card"));
  EXPECT_TRUE(sample_->Folder().WaitForLine("END_RUNNING_INHERITED_EXTENSION METHOD:sample.customers.profile"));

  // An object the method does not find gets no row, whatever the parent answers.
  const CallOutcome missing = sample_->Call("sample.customers.profile", {"ID=999"});
  ASSERT_EQ(missing.exit_code, 0) << missing.error;
  EXPECT_TRUE(missing.rows.empty());
}

// Only one row of the parent can be merged: Porto has one customer, Lisboa two.
TEST_F(MethodExtensionsTest, AParentAnsweringTwoRowsCannotBeMerged) {
  const CallOutcome porto = sample_->Call("sample.customers.city_card", {"CITY=Porto"});
  ASSERT_EQ(porto.exit_code, 0) << porto.error;
  ASSERT_EQ(porto.rows.size(), 1u);
  EXPECT_EQ(porto.rows[0].at("ID"), "2");
  EXPECT_EQ(porto.rows[0].at("NAME"), "Bruno Lima");
  const CallOutcome lisboa = sample_->Call("sample.customers.city_card", {"CITY=Lisboa"});
  EXPECT_EQ(lisboa.exit_code, 1);
  EXPECT_NE(lisboa.error.find("A consulta sample.customers.list retornou mais de um registro, "
                              "não é possível unir as consultas!"),
            std::string::npos)
      << lisboa.error;
  EXPECT_TRUE(lisboa.rows.empty());
}

// A derived creation: the parent adds the customer, the method answers it as the object
// of the call, and the customer is recorded as an instance of the derived class.
TEST_F(MethodExtensionsTest, ADerivedCreationRecordsItsObjectAsAnInstance) {
  const CallOutcome member = sample_->Call("sample.members.enrol", {"NAME=Zoe Prado", "CITY=Faro"});
  ASSERT_EQ(member.exit_code, 0) << member.error;
  ASSERT_EQ(member.rows.size(), 1u);
  const std::string id = member.rows[0].at("ID");
  EXPECT_GT(std::stoi(id), 3);
  EXPECT_EQ(member.rows[0].at("SINCE_CITY"), "Faro");
  const CallOutcome instance = sample_->Call("sample:probe.classes.instances", {"OBJECT_ID=" + id});
  ASSERT_EQ(instance.exit_code, 0) << instance.error;
  ASSERT_EQ(instance.rows.size(), 1u);
  EXPECT_EQ(instance.rows[0].at("ROWS_FOUND"), "1");
  EXPECT_EQ(instance.rows[0].at("BASE_NAME"), "SAMPLE.CUSTOMERS");
  EXPECT_EQ(instance.rows[0].at("INHERITED_NAME"), "SAMPLE.MEMBERS");
  const CallOutcome customer = sample_->Call("sample.customers.profile", {"ID=" + id});
  ASSERT_EQ(customer.exit_code, 0) << customer.error;
  ASSERT_EQ(customer.rows.size(), 1u);
  EXPECT_EQ(customer.rows[0].at("NAME"), "Zoe Prado");
}

// A table kind: the method's rows go through a temporary table to its first extension,
// whose rows go through the next table to the last one, whose rows are the answer.
TEST_F(MethodExtensionsTest, TableKindRowsPassThroughEachExtensionInTurn) {
  const CallOutcome roster = sample_->Call("sample.customers.roster", {});
  ASSERT_EQ(roster.exit_code, 0) << roster.error;
  ASSERT_GE(roster.rows.size(), 3u);
  struct Expected {
    const char* id;
    const char* name;
    const char* orders;
    const char* quantity;
  };
  const Expected kRows[] = {{"1", "Ana Souza", "2", "6"}, {"2", "Bruno Lima", "1", "1"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(roster.rows[i].at("ID"), kRows[i].id);
    EXPECT_EQ(roster.rows[i].at("NAME"), kRows[i].name);
    EXPECT_EQ(roster.rows[i].at("ORDER_COUNT"), kRows[i].orders);
    EXPECT_EQ(roster.rows[i].at("ORDERED_QTY"), kRows[i].quantity);
  }
  // The first extension wrote its rows into the next table rather than answering them.
  // The log writer writes behind the reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  bool materialized = false;
  while (!materialized && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : sample_->Folder().LogTexts())
      materialized = materialized || line.rfind("MATERIALIZE_TO_TABLE:insert into TMP_", 0) == 0;
    if (!materialized) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(materialized);
  EXPECT_TRUE(sample_->Folder().WaitForLine("END_RUNNING_EXTENSION METHOD:sample.customers.roster"));
}

}  // namespace
}  // namespace qel::test
