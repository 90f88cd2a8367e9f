// Metadata questions about the sample's universe (sample/mdmeta, read as the universe of a
// fresh data source of its own) through the data context: universes, perspectives,
// objects, attributes, levels, relations and outriggers, and the ids that name a row for
// the next question.
#include <filesystem>
#include <map>
#include <vector>

#include "datapool/data_pool_fixture.h"
#include "datapool/metadata_query.h"
#include "recordset/recordset.h"
#include "recordset/recordset_adapter.h"
#include "recordset/variant_convert.h"

namespace qel::test {
namespace {

using TRows = std::vector<std::map<std::string, std::string>>;

// Works on a copy of the sample documents in a folder of its own, so that the universe can carry
// the name of the fixture's data source.
class MetadataQueryTest : public DataPoolTest {
 protected:
  void SetUp() override {
    DataPoolTest::SetUp();
    // A fatal failure in SetUp keeps googletest from running the test body, so no test starts
    // without the folder.
    ASSERT_TRUE(documents_.Valid());
    for (const auto& entry : std::filesystem::directory_iterator(QEL_SAMPLE_MDMETA)) {
      const std::string name = entry.path().filename().string();
      // Only the universe file is renamed, to the alias of the data source, because the questions
      // name the universe by that alias. The other documents keep their names.
      const std::string target = name == "sample.mdu" ? alias_a_ + ".mdu" : name;
      std::filesystem::copy_file(entry.path(), documents_.Path() / target);
    }
    SetMetadataUniverseFolder(documents_.Path().string() + "/");
    pool_ = TqelDataPool::Create(nullptr, nullptr, 0);
  }
  void TearDown() override {
    pool_.Reset();
    // The folder is a setting outside the context, so it would otherwise still point at this
    // test's scratch folder when the next test runs.
    SetMetadataUniverseFolder("");
    DataPoolTest::TearDown();
  }

  // Every row of the answer, field name to text.
  TRows Ask(const std::string& type, const std::string& key = "") {
    ComPtr<IqelData> data;
    pool_->QueryMetadata(alias_a_.c_str(), type.c_str(), key.c_str(), data.Receive());
    // Neither cast is checked: they hold only while QueryMetadata answers with a
    // TqelRecordsetAdapter. rows refers into the object that data owns, so the texts are copied
    // out before data goes.
    auto& rows = static_cast<TqelRecordsetAdapter&>(*static_cast<IqelWriteData*>(data.Get())).Recordset();
    TRows out;
    for (rows.First(); !rows.GetEof(); rows.Next()) {
      auto& row = out.emplace_back();
      // Field names keep their case and the map compares exactly: universes, objects and
      // perspectives answer with "name", attributes, levels and outriggers with "Name". Values
      // become text, so a Boolean is compared with VarToText(Variant(true)).
      for (int32_t i = 0; i < rows.GetFieldCount(); ++i)
        row[rows.GetFieldDef(i).Name()] = VarToText(rows.GetFieldValue(i));
    }
    return out;
  }
  // The id of a row is the key for the next question down. at() throws when there is no universe
  // row, which fails the test instead of asking on with an empty key.
  std::string UniverseKey() { return Ask("qelsystem.mdmeta.universe.universe").at(0).at("id"); }
  std::string ObjectKey(const std::string& name) {
    for (auto& row : Ask("qelsystem.mdmeta.universe.object.object", UniverseKey()))
      if (row["name"] == name) return row["id"];
    // An unknown object gives an empty key, and a question about its attributes or levels then has
    // no object to start from.
    return {};
  }
  // The result points into rows, so it must not be called on a temporary. at() throws when the
  // answer lacks the field, so a misspelt field is not taken for a missing row.
  static const std::map<std::string, std::string>* Find(const TRows& rows, const std::string& field,
                                                         const std::string& value) {
    for (const auto& row : rows)
      if (row.at(field) == value) return &row;
    return nullptr;
  }

  ScratchFolder documents_;
  ComPtr<IqelDataPool> pool_;
};

TEST_F(MetadataQueryTest, TheUniverseRowLeadsToItsObjects) {
  // The type is in upper case here and in lower case in UniverseKey(), and both are answered: case
  // does not matter in type names.
  const TRows universe = Ask("QELSYSTEM.MDMETA.UNIVERSE.UNIVERSE");
  ASSERT_EQ(universe.size(), 1u);
  EXPECT_EQ(universe[0].at("name"), alias_a_);
  const TRows objects = Ask("qelsystem.mdmeta.universe.object.object", universe[0].at("id"));
  for (const char* name : {"customers", "products", "orders"}) {
    const auto* row = Find(objects, "name", name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_FALSE(row->at("id").empty());
  }
  EXPECT_EQ(Find(objects, "name", "customers")->at("caption"), "Customers");
}

TEST_F(MetadataQueryTest, ThePathAskedTwiceHasTheSameIdAndNewPathsGetNewOnes) {
  EXPECT_EQ(UniverseKey(), UniverseKey());
  const std::string customers = ObjectKey("customers");
  const std::string orders = ObjectKey("orders");
  EXPECT_EQ(customers, ObjectKey("customers"));
  EXPECT_NE(customers, orders);
  // Ids are handed out in rising order as paths are first asked for, and the universe was asked
  // for before its objects.
  EXPECT_GT(std::stoi(orders), std::stoi(UniverseKey()));
  // An id stands for a path that starts with the alias, and MetadataPathOf turns it back into that
  // path.
  EXPECT_EQ(MetadataPathOf(std::stoi(customers)), (std::vector<std::string>{alias_a_, "customers"}));
}

TEST_F(MetadataQueryTest, AttributesCarryTypesAndTheirLevelRoles) {
  const TRows attributes = Ask("qelsystem.mdmeta.universe.object.attribute.attribute", ObjectKey("customers"));
  const auto* id = Find(attributes, "Name", "id");
  const auto* name = Find(attributes, "Name", "name");
  ASSERT_NE(id, nullptr);
  ASSERT_NE(name, nullptr);
  // The level "customers" has two attributes with different roles: id is its key and name is what
  // represents it. Each is checked for the role it has and for the one it lacks.
  EXPECT_EQ(id->at("LevelName"), "customers");
  EXPECT_EQ(id->at("IsLevelKey"), VarToText(Variant(true)));
  EXPECT_EQ(id->at("IsLevelKeyRepr"), VarToText(Variant(false)));
  EXPECT_EQ(name->at("IsLevelKey"), VarToText(Variant(false)));
  EXPECT_EQ(name->at("IsLevelKeyRepr"), VarToText(Variant(true)));
  EXPECT_EQ(name->at("DataType"), "1");
  EXPECT_EQ(name->at("DataSize"), "60");
  EXPECT_EQ(name->at("Caption"), "Name");
}

TEST_F(MetadataQueryTest, LevelsInOrderWithTheMainOneMarked) {
  const TRows levels = Ask("qelsystem.mdmeta.universe.object.level.level", ObjectKey("customers"));
  const auto* city = Find(levels, "Name", "city");
  const auto* customer = Find(levels, "Name", "customers");
  ASSERT_NE(city, nullptr);
  ASSERT_NE(customer, nullptr);
  // Both pointers lead into the same vector, so comparing them compares the positions of the rows:
  // city has to come before customers.
  EXPECT_LT(city, customer);
  EXPECT_EQ(city->at("MainLevel"), VarToText(Variant(false)));
  EXPECT_EQ(customer->at("MainLevel"), VarToText(Variant(true)));
  EXPECT_EQ(customer->at("Caption"), "Customer");
  EXPECT_EQ(customer->at("DisplayAttribute"), "customers.name");
  // The path of a level has three parts: alias, object and level. The main level has the same name
  // as its object, so "customers" appears twice.
  EXPECT_EQ(MetadataPathOf(std::stoi(customer->at("id"))),
            (std::vector<std::string>{alias_a_, "customers", "customers"}));
}

TEST_F(MetadataQueryTest, RelationsAndOutriggersOfTheFact) {
  const std::string orders = ObjectKey("orders");
  const TRows relations = Ask("qelsystem.mdmeta.universe.object.relation.relation", orders);
  const auto* customer = Find(relations, "LeftAttribute", "customer");
  ASSERT_NE(customer, nullptr);
  // Many orders belong to one customer, so the side of the orders is the N.
  EXPECT_EQ(customer->at("Cardinality"), "N-1");
  const TRows outriggers = Ask("qelsystem.mdmeta.universe.object.outrigger.outrigger", orders);
  for (const auto& row : outriggers) EXPECT_FALSE(row.at("Name").empty());
}

TEST_F(MetadataQueryTest, PerspectivesAndTheirMeasures) {
  const TRows perspectives = Ask("qelsystem.mdmeta.universe.perspective.perspective", UniverseKey());
  const auto* sales = Find(perspectives, "name", "sales");
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->at("caption"), "Sales");
  // The id of the perspective serves as the key for both its measures and its attributes.
  EXPECT_FALSE(Ask("qelsystem.mdmeta.universe.perspective.measure.measure", sales->at("id")).empty());
  EXPECT_FALSE(Ask("qelsystem.mdmeta.universe.perspective.attribute.attribute", sales->at("id")).empty());
}

// The name becomes the suffix of the test's name and so has only letters. The message is compared
// whole, so a change to its wording has to be made here too.
struct TRefusal {
  const char* name;
  const char* type;
  const char* key;
  const char* message;
};

class MetadataRefusalTest : public MetadataQueryTest, public testing::WithParamInterface<TRefusal> {};

TEST_P(MetadataRefusalTest, FailsWithItsMessage) {
  try {
    Ask(GetParam().type, GetParam().key);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// The first two cases differ in kind but share a message: "abc" is no number, while 99999999 is
// one that no path has been given. The last two leave the key empty, one with an unknown type and
// one with a type that needs a key.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataRefusalTest,
    testing::Values(
        TRefusal{"KeyNotANumber", "qelsystem.mdmeta.universe.object.object", "abc", "Invalid object key"},
        TRefusal{"KeyOfNoPath", "qelsystem.mdmeta.universe.object.object", "99999999", "Invalid object key"},
        TRefusal{"UnknownType", "qelsystem.mdmeta.universe.cube", "",
                 "Error reading metadata. Object type qelsystem.mdmeta.universe.cube does not exists"},
        TRefusal{"ObjectsWithoutKey", "qelsystem.mdmeta.universe.object.object", "",
                 "Error reading metadata. Object type qelsystem.mdmeta.universe.object.object needs the "
                 "key of its universe"}),
    [](const testing::TestParamInfo<TRefusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::test
