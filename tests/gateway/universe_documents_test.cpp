// The documents of a universe over the sample's own universe files: the entity-set list
// (JSON, JSONP), the EDMX document (every object a type with its key and attributes) and
// the help page; and the OData options as MDQ text.
#include <gtest/gtest.h>

#include "gateway/odata_translation.h"
#include "gateway/universe_documents.h"
#include "http/odata_writer.h"
#include "multidim/bound/folder_universe.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::test {
namespace {

class UniverseDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    universe_.answers[kAggregateSubqueryTest] = [] { return Rows({{"MIN", 'N', 4}}, {}); };
    universe_.LoadFromFile("sample.mdu");
  }
  void TearDown() override { CacheClear(); }

  FolderUniverse universe_{std::string(QEL_SAMPLE_MDMETA) + "/"};
};

TEST_F(UniverseDocumentsTest, EntitySetsListTheObjects) {
  std::vector<std::string> names;
  TODataParams params;
  for (const TEdmxEntitySet& set : UniverseEntitySets(universe_, universe_.GetObjectNames(), params))
    names.push_back(set.name);
  EXPECT_EQ(WriteEntitySetsJSON(names, params),
            R"({"d":{"EntitySets":["calendar","customers","orders","products"]}})");
  params.Callback = "show";
  EXPECT_EQ(WriteEntitySetsJSON(names, params),
            R"(show({"d":{"EntitySets":["calendar","customers","orders","products"]}}))");
}

// The document declares every set the list names, also of objects no query loaded yet.
TEST_F(UniverseDocumentsTest, EdmxDeclaresEveryListedSet) {
  const std::string edmx = WriteUniverseEDMX(universe_, universe_.GetObjectNames(), "sample", TODataParams());
  for (const char* name : {"calendar", "customers", "orders", "products"})
    EXPECT_NE(edmx.find(std::string("<EntitySet Name=\"") + name + "\""), std::string::npos) << name << edmx;
}

// Only the objects named are sets, and of them only those whose names a service
// document can hold: an object a query made for a path ("orders.customers") is none.
TEST_F(UniverseDocumentsTest, OnlyNamedObjectsWithIdentifiersAreSets) {
  std::vector<std::string> names;
  for (const TEdmxEntitySet& set :
       UniverseEntitySets(universe_, {"customers", "orders.customers", "no such", "orders"}, TODataParams()))
    names.push_back(set.name);
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "orders"}));
  const std::string edmx = WriteUniverseEDMX(universe_, {"orders.customers", "customers"}, "sample", TODataParams());
  EXPECT_EQ(edmx.find("orders.customers"), std::string::npos) << edmx;
  // Properties carry the names the answers write them under, in the request's case.
  TODataParams upper;
  upper.IdentifierCase = 1;
  EXPECT_NE(WriteUniverseEDMX(universe_, {"customers"}, "sample", upper).find(R"(<PropertyRef Name="ID" />)"),
            std::string::npos);
}

TEST_F(UniverseDocumentsTest, EdmxHasATypePerObjectWithItsKey) {
  const std::string edmx = WriteUniverseEDMX(universe_, universe_.GetObjectNames(), "sample", TODataParams());
  EXPECT_NE(edmx.find(R"(<Schema Namespace="sample")"), std::string::npos);
  EXPECT_NE(edmx.find(R"(<EntityType Name="customers"><Key><PropertyRef Name="id" /></Key>)"),
            std::string::npos)
      << edmx;
  EXPECT_NE(edmx.find(R"(<Property Name="city" Type="Edm.String" Nullable="true" />)"),
            std::string::npos);
  EXPECT_NE(edmx.find(R"(<EntitySet Name="orders" EntityType="sample.orders" />)"),
            std::string::npos);
  // The extension of the orders adds no second type of the same name.
  size_t types = 0;
  for (size_t at = edmx.find("<EntityType Name=\"orders\""); at != std::string::npos;
       at = edmx.find("<EntityType Name=\"orders\"", at + 1))
    ++types;
  EXPECT_EQ(types, 1u);
}

TEST_F(UniverseDocumentsTest, HelpPageEscapesWhatItShows) {
  const std::string page = WriteUniverseHelpPage(universe_, "a<b");
  EXPECT_NE(page.find("<h1>a&lt;b</h1>"), std::string::npos);
  EXPECT_NE(page.find("<h2>customers</h2>"), std::string::npos);
  EXPECT_EQ(page.find("<h1>a<b"), std::string::npos);
}

struct Translation {
  const char* label;
  const char* odata;
  const char* mdq;
};

void PrintTo(const Translation& translation, std::ostream* os) { *os << translation.label; }

class ODataFilterText : public ::testing::TestWithParam<Translation> {};

TEST_P(ODataFilterText, ReadsAsMdq) {
  EXPECT_EQ(ODataFilterToMDQ(GetParam().odata), GetParam().mdq);
}

const Translation kFilters[] = {
    {"Comparison", "city eq 'Porto'", "city = 'Porto'"},
    {"PathsAndUpperCaseWords", "customers/city EQ 'Porto' and quantity GT 2",
     "customers.city = 'Porto' and quantity > 2"},
    {"Arithmetic", "quantity mul 2 ge 10", "quantity * 2 >= 10"},
    {"FilterOption", "sum(quantity){f:quantity lt 5} ne 0", "sum(quantity){f:quantity < 5} <> 0"},
};
INSTANTIATE_TEST_SUITE_P(Filters, ODataFilterText, ::testing::ValuesIn(kFilters),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ODataSelectText, EachItemAsMdq) {
  std::vector<std::string> items = {"stale"};
  ODataSelectToList("customers/city, quantity as q", items);
  EXPECT_EQ(items, (std::vector<std::string>{"customers.city", "quantity as q"}));
}

}  // namespace
}  // namespace qel::test
