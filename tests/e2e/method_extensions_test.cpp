// Method extensions on the real broker with the sample application: the extension
// "customers.card_orders" runs after "customers.card" for the same customer and its row
// joins the card's; the class of the objects they work on is recorded once in
// QELSYS_CLASS however many first calls race for it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "e2e/sample_fixture.h"
#include "platform/program.h"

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
  // The library "xprobe", called with parameter rows of the test's making: the client
  // reads its definitions beside the test program.
  fs::create_directories(folder + "/xprobe_source");
  // Table kinds whose rows carry long values: a picture and a long text pass through the
  // tables of two extensions in turn; a nested recordset cannot.
  testing::WriteFile(folder + "/xprobe_source/gallery.list.script",
                     "@contract 5\n@param MIN_ID N\n@field ID N\n@field PHOTO I\n@field NOTE A\n"
                     "select C.ID, P.PHOTO, cast('Note of ' || C.NAME as blob sub_type text) as NOTE "
                     "from CUSTOMERS C join CUSTOMER_PHOTOS P on P.CUSTOMER_ID = C.ID "
                     "where C.ID >= :MIN_ID order by C.ID\n");
  testing::WriteFile(folder + "/xprobe_source/gallery.sizes.script",
                     "@extends gallery.list\n@field PHOTO_SIZE N\n"
                     "select p.ID, p.PHOTO, p.NOTE, octet_length(p.PHOTO) as PHOTO_SIZE "
                     "from #REPLACE(parent_result) p order by p.ID\n");
  testing::WriteFile(folder + "/xprobe_source/gallery.tagged.script",
                     "@extends gallery.list\n@field NOTE_SIZE N\n"
                     "select p.ID, p.PHOTO, p.NOTE, p.PHOTO_SIZE, char_length(p.NOTE) as NOTE_SIZE "
                     "from #REPLACE(parent_result) p order by p.ID\n");
  testing::WriteFile(folder + "/xprobe_source/drafts.roster.script",
                     "@contract 5\n@param CUSTOMER_ID N\n@field ID N\n@field LINES R\n"
                     "@record LINES sample.orders.place\n"
                     "select o.ID, cast(null as blob sub_type binary) as LINES from ORDERS o "
                     "where o.CUSTOMER_ID = :CUSTOMER_ID order by o.ID\n");
  testing::WriteFile(folder + "/xprobe_source/drafts.counted.script",
                     "@extends drafts.roster\n@field LINE_COUNT N\n"
                     "select p.ID, 0 as LINE_COUNT from #REPLACE(parent_result) p\n");
  // A table kind with a parameter whose extension fails for a city of two customers (its
  // singleton select finds both).
  testing::WriteFile(folder + "/xprobe_source/cities.roster.script",
                     "@contract 5\n@param CITY A40\n@field ID N\n@field NAME A60\n"
                     "select ID, NAME from CUSTOMERS where CITY = :CITY order by ID\n");
  testing::WriteFile(folder + "/xprobe_source/cities.only.script",
                     "@extends cities.roster\n@param CITY A40\n@field ONLY_ID N\n"
                     "select p.ID, p.NAME, (select ID from CUSTOMERS where CITY = :CITY) as ONLY_ID "
                     "from #REPLACE(parent_result) p order by p.ID\n");
  const std::string make_x = std::string("'") + QEL_MKLIB_PROGRAM + "' '" + folder +
                             "/xprobe.qel' '" + folder + "/xprobe_source' >/dev/null";
  ASSERT_EQ(std::system(make_x.c_str()), 0);
  fs::copy_file(folder + "/xprobe.qel", platform::ProgramFolder() + "xprobe.qel",
                fs::copy_options::overwrite_existing);
}

// Parameter rows of one field of the given type letter and size (none: rows without
// fields), one row per value.
std::unique_ptr<TqelRecordset> ParameterRows(const std::string& method, const std::string& field,
                                             char letter, uint16_t size,
                                             const std::vector<Variant>& values) {
  auto rows = std::make_unique<TqelRecordset>(TStructureKind::kParameters);
  auto defs = std::make_unique<TQELSymbolDefs>();
  if (!field.empty()) {
    TQELSymbolDef& def = defs->AddSymbol(field);
    def.SetFormat(letter);
    def.SetSize(size);
  }
  rows->SetFieldDefs(std::move(defs));
  rows->SetName(method);
  for (const Variant& value : values) rows->AppendValues(field.empty() ? std::vector<Variant>{} : std::vector<Variant>{value});
  return rows;
}

class MethodExtensionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sample_ = new SampleBroker("probe.*,xprobe.*");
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

// The roster 200 times in a row, and again after pauses long enough for the broker's idle
// connections to let their kept statements go (the next call prepares them again): every
// call is answered whole.
TEST_F(MethodExtensionsTest, TheRosterAnswersEveryCallAlsoAfterIdleConnections) {
  const auto roster = [] {
    const TypedOutcome outcome = sample_->CallTyped("sample.customers.roster", {});
    if (!outcome.error.empty()) return outcome.error;
    if (outcome.rows.size() < 3) return "only " + std::to_string(outcome.rows.size()) + " rows";
    return std::string();
  };
  for (int pause = 0; pause < 3; ++pause) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(roster(), "") << "after pause " << pause;
  }
  int failed = 0;
  std::string first;
  for (int call = 0; call < 200; ++call) {
    const std::string error = roster();
    if (error.empty()) continue;
    if (failed++ == 0) first = "call " + std::to_string(call) + ": " + error;
  }
  EXPECT_EQ(failed, 0) << first;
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

// A derived method of no merging kind: the totals that the card's extension adds to the
// card are fields of the badge too, so that extension runs after the badge as well, for
// the same customer, and fills them.
TEST_F(MethodExtensionsTest, AnExtensionThatAFieldNamesRunsAfterADerivedMethod) {
  const int before = sample_->Folder().CountOf("RUNNING_EXTENSION NAME:sample.customers.card_orders");
  struct Expected {
    const char* id;
    const char* name;
    const char* city;
    const char* orders;
    const char* quantity;
  };
  const Expected kBadges[] = {{"1", "Ana Souza", "Lisboa", "2", "6"}, {"2", "Bruno Lima", "Porto", "1", "1"}};
  for (const Expected& expected : kBadges) {
    const CallOutcome badge = sample_->Call("sample.customers.badge", {std::string("ID=") + expected.id});
    ASSERT_EQ(badge.exit_code, 0) << badge.error;
    ASSERT_EQ(badge.rows.size(), 1u);
    EXPECT_EQ(badge.rows[0].at("NAME"), expected.name);
    EXPECT_EQ(badge.rows[0].at("CITY"), expected.city);
    EXPECT_EQ(badge.rows[0].at("ORDER_COUNT"), expected.orders) << "customer " << expected.id;
    EXPECT_EQ(badge.rows[0].at("ORDERED_QTY"), expected.quantity) << "customer " << expected.id;
  }
  // Once for the parent card of each badge and once after each badge.
  EXPECT_TRUE(sample_->Folder().WaitForLine("RUNNING_EXTENSION NAME:sample.customers.card_orders", before + 4));
  EXPECT_TRUE(sample_->Folder().WaitForLine("END_RUNNING_EXTENSION METHOD:sample.customers.badge", 2));
  // Without a row there is nothing to fill.
  const CallOutcome missing = sample_->Call("sample.customers.badge", {"ID=999"});
  ASSERT_EQ(missing.exit_code, 0) << missing.error;
  EXPECT_TRUE(missing.rows.empty());
}

// Only the method's own contract names the extensions that run: a client's definitions
// that name another method's extension as a field's origin run nothing.
TEST_F(MethodExtensionsTest, AClientsDefinitionsNameNoExtensionToRun) {
  const std::string foreign = "RUNNING_EXTENSION NAME:sample.customers.roster_orders";
  const std::string card_end = "END_RUNNING_EXTENSION METHOD:sample.customers.card";
  const int before = sample_->Folder().CountOf(foreign);
  const int ended = sample_->Folder().CountOf(card_end);
  auto rows = ParameterRows("sample.customers.card", "ID", 'N', 4, {Variant(2)});
  rows->GetFieldDefs()->GetItem(0).SetExtensionOrigin("sample.customers.roster_orders");
  const TypedOutcome card = sample_->CallWithParameters("sample.customers.card", *rows);
  ASSERT_TRUE(card.error.empty()) << card.error;
  ASSERT_EQ(card.rows.size(), 1u);
  EXPECT_EQ(card.rows[0].at("NAME").AsString(), "Bruno Lima");
  EXPECT_EQ(VarToText(card.rows[0].at("ORDER_COUNT")), "1");
  // The card's own extension ran, and the foreign one did not.
  EXPECT_TRUE(sample_->Folder().WaitForLine(card_end, ended + 1));
  EXPECT_EQ(sample_->Folder().CountOf(foreign), before);
}

// A picture and a long text go from the method's rows through the table of the first
// extension and the one it writes for the second, and come back whole.
TEST_F(MethodExtensionsTest, LongValuesPassThroughTheTablesWhole) {
  std::string picture(70000, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 % 256);
  const std::string small("\x00\xFF\x01", 3);
  for (const auto& [id, bytes] : {std::pair<int, std::string>{1, picture}, {2, small}}) {
    const TypedOutcome set = sample_->CallTyped("sample.customers.set_photo",
                                                {{"ID", Variant(id)}, {"PHOTO", Variant(bytes)}});
    ASSERT_TRUE(set.error.empty()) << set.error;
  }
  auto rows = ParameterRows("sample:xprobe.gallery.list", "MIN_ID", 'N', 4, {Variant(1)});
  const TypedOutcome gallery = sample_->CallWithParameters("sample:xprobe.gallery.list", *rows);
  ASSERT_TRUE(gallery.error.empty()) << gallery.error;
  ASSERT_EQ(gallery.rows.size(), 2u);
  struct Expected {
    int id;
    const std::string* photo;
    std::string note;
  };
  const Expected kRows[] = {{1, &picture, "Note of Ana Souza"}, {2, &small, "Note of Bruno Lima"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& row = gallery.rows[i];
    EXPECT_EQ(VarToText(row.at("ID")), std::to_string(kRows[i].id));
    EXPECT_TRUE(row.at("PHOTO").AsString() == *kRows[i].photo) << "customer " << kRows[i].id;
    EXPECT_EQ(VarToText(row.at("PHOTO_SIZE")), std::to_string(kRows[i].photo->size()));
    EXPECT_EQ(row.at("NOTE").AsString(), kRows[i].note);
    EXPECT_EQ(VarToText(row.at("NOTE_SIZE")), std::to_string(kRows[i].note.size()));
  }
}

// No table column holds a nested recordset: the call fails and says which field.
TEST_F(MethodExtensionsTest, ANestedRecordsetCannotPassThroughATable) {
  auto rows = ParameterRows("sample:xprobe.drafts.roster", "CUSTOMER_ID", 'N', 4, {Variant(1)});
  const TypedOutcome drafts = sample_->CallWithParameters("sample:xprobe.drafts.roster", *rows);
  EXPECT_NE(drafts.error.find("The nested recordset field LINES can not pass through a temporary table"),
            std::string::npos)
      << drafts.error;
  EXPECT_TRUE(drafts.rows.empty());
  // The broker goes on serving.
  const CallOutcome card = sample_->Call("sample.customers.card", {"ID=2"});
  ASSERT_EQ(card.exit_code, 0) << card.error;
  EXPECT_EQ(card.rows.size(), 1u);
}

// The temporary tables a database makes for a table kind's rows.
int TablesMade(const SampleBroker& sample) {
  int made = 0;
  for (const std::string& line : sample.Folder().LogTexts()) made += line.rfind("CREATE_TABLE_CREATE", 0) == 0;
  return made;
}

// The parameter rows of one call share its tables, emptied from row to row: a second call
// of many rows makes no table at all, also after a call that failed in its last row.
TEST_F(MethodExtensionsTest, TheRowsOfACallShareItsTables) {
  const std::vector<Variant> six_rows(6, Variant(std::string("Porto")));
  auto rows = ParameterRows("sample:xprobe.cities.roster", "CITY", 'A', 40, six_rows);
  const TypedOutcome first = sample_->CallWithParameters("sample:xprobe.cities.roster", *rows);
  ASSERT_TRUE(first.error.empty()) << first.error;
  const int made = TablesMade(*sample_);
  for (int round = 0; round < 2; ++round) {
    auto again = ParameterRows("sample:xprobe.cities.roster", "CITY", 'A', 40, six_rows);
    const TypedOutcome roster = sample_->CallWithParameters("sample:xprobe.cities.roster", *again);
    ASSERT_TRUE(roster.error.empty()) << roster.error;
    // Each row answers Porto's one customer, once: a table emptied between the rows.
    ASSERT_EQ(roster.rows.size(), 6u);
    for (const auto& row : roster.rows) {
      EXPECT_EQ(VarToText(row.at("ID")), "2");
      EXPECT_EQ(VarToText(row.at("ONLY_ID")), "2");
    }
    // A city without customers, and a last row that fails: Lisboa has two.
    auto failing = ParameterRows("sample:xprobe.cities.roster", "CITY", 'A', 40,
                                 {Variant(std::string("Porto")), Variant(std::string("Braga")),
                                  Variant(std::string("Porto")), Variant(std::string("Lisboa"))});
    const TypedOutcome failed = sample_->CallWithParameters("sample:xprobe.cities.roster", *failing);
    EXPECT_FALSE(failed.error.empty());
    EXPECT_TRUE(failed.rows.empty());
  }
  EXPECT_EQ(TablesMade(*sample_), made);
}

}  // namespace
}  // namespace qel::test
