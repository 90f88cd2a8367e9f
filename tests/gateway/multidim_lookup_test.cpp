// A field whose look-up is multidimensional ("md!..."), described over the sample's own
// universe files: the "lookupStruct" object names the universe's query of the key, display
// and code members with their captions and types, and the look-up fields become the
// members' SQL names; without a universe, or with a member the universe lacks, the
// description goes on with an empty array and the names as they were.
#include <gtest/gtest.h>

#include "gateway/service_metadata.h"
#include "multidim/bound/folder_universe.h"
#include "multidim/model/universe.h"
#include "multidim/storage/parsed_file_cache.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel::test {
namespace {

class MultidimLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    universe_.answers[kAggregateSubqueryTest] = [] { return Rows({{"MIN", 'N', 4}}, {}); };
    universe_.LoadFromFile("sample.mdu");
    TQELSymbolDef& customer = definitions_.AddSymbol("CUSTOMER");
    customer.SetFormat('N');
    customer.SetSize(8);
    customer.SetLookupStruct("MD!castelwyn");
  }
  void TearDown() override { CacheClear(); }

  void Lookup(const std::string& key, const std::string& display, const std::string& code) {
    TQELSymbolDef& customer = definitions_.GetItem(0);
    customer.SetLookupKey(key);
    customer.SetLookupDisplay(display);
    customer.SetLookupDisplay2(code);
  }
  std::string Describe() { return WriteFieldDescriptions(definitions_, params_, false); }
  TMultidimLookupScope Lend() {
    return TMultidimLookupScope([this](const std::function<void(TMDUniverse&)>& use) {
      ++lent_;
      use(universe_);
    });
  }
  static std::string Member(const std::string& json, const std::string& name) {
    const std::string start = "\"" + name + "\":\"";
    const size_t at = json.find(start);
    if (at == std::string::npos) return "<none>";
    return json.substr(at + start.size(), json.find('"', at + start.size()) - at - start.size());
  }

  FolderUniverse universe_{std::string(QEL_SAMPLE_MDMETA) + "/"};
  TQELSymbolDefs definitions_;
  TODataParams params_;
  int lent_ = 0;
};

TEST_F(MultidimLookupTest, DescribesTheMembersOfTheUniverse) {
  Lookup("customers.id", "customers.name", "customers.city");
  const TMultidimLookupScope scope = Lend();
  const std::string json = Describe();
  EXPECT_EQ(lent_, 1);
  // Captions, types and sizes are the universe's description of each member.
  EXPECT_NE(json.find("\"lookupStruct\":{\"name\":\"castelwyn?$select=customers.id,customers.name,"
                      "customers.city\",\"params\":[],\"fields\":["
                      "{\"name\":\"CUSTOMERS_ID\",\"caption\":\"Customer\",\"format\":\"N\",\"size\":8,"
                      "\"decimals\":0},"
                      "{\"name\":\"CUSTOMERS_NAME\",\"caption\":\"Customer\",\"format\":\"A\",\"size\":60,"
                      "\"decimals\":0,\"flagsBin\":0},"
                      "{\"name\":\"CUSTOMERS_CITY\",\"caption\":\"City\",\"format\":\"A\",\"size\":40,"
                      "\"decimals\":0}]}"),
            std::string::npos)
      << json;
  // The look-up's fields are the members' SQL names, the same as in the structure.
  EXPECT_EQ(Member(json, "lookupKey"), "CUSTOMERS_ID");
  EXPECT_EQ(Member(json, "lookupDisplay"), "CUSTOMERS_NAME");
  EXPECT_EQ(Member(json, "lookupCode"), "CUSTOMERS_CITY");
  EXPECT_EQ(Member(json, "lookup"), "MD!castelwyn");
}

TEST_F(MultidimLookupTest, WithoutACodeTwoFields) {
  Lookup("customers.id", "customers.name", "");
  const TMultidimLookupScope scope = Lend();
  const std::string json = Describe();
  EXPECT_NE(json.find("castelwyn?$select=customers.id,customers.name\""), std::string::npos) << json;
  EXPECT_EQ(Member(json, "lookupCode"), "");
}

TEST_F(MultidimLookupTest, WithoutAUniverseAnEmptyArrayAndTheNamesAsGiven) {
  Lookup("customers.id", "customers.name", "");
  const std::string json = Describe();
  EXPECT_NE(json.find("\"lookupStruct\":[]"), std::string::npos) << json;
  EXPECT_EQ(Member(json, "lookupKey"), "customers.id");
  EXPECT_EQ(Member(json, "lookupDisplay"), "customers.name");
}

TEST_F(MultidimLookupTest, AMemberTheUniverseLacksGivesAnEmptyArray) {
  Lookup("customers.id", "customers.nickname", "");
  const TMultidimLookupScope scope = Lend();
  const std::string json = Describe();
  EXPECT_EQ(lent_, 1);
  EXPECT_NE(json.find("\"lookupStruct\":[]"), std::string::npos) << json;
  EXPECT_EQ(Member(json, "lookupDisplay"), "customers.nickname");
  // One structure only: the look-up names no interface to describe besides.
  EXPECT_EQ(json.find("lookupStruct", json.find("lookupStruct") + 1), std::string::npos) << json;
}

}  // namespace
}  // namespace qel::test
