// The attribute view over the sample's universe (sample/mdmeta): the members it makes for
// the attribute, its key and display, the order of its values, and the parameters it offers
// (the level's key, the other levels' keys with their multidimensional look-ups, the
// details switch) with the conditions they put on the listed values.
#include "multidim/views/attribute_view.h"

#include <gtest/gtest.h>

#include "foundation/ansi.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/model/universe.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"
#include "recordset/recordset.h"
#include "recordset/symbol_def.h"
#include "recordset/symbol_defs.h"

namespace qel {
namespace {

// Prepares attribute views over the sample universe and inspects the result: command text, member
// names, sort order and parameter definitions. The constructor clears the process-wide parsed-file
// cache and attaches a folder storage before it loads "sample.mdu", since loading needs a storage
// to read from. A test then gives a view its universe and attributes, calls Prepare, and reads the
// members and parameters only after that. The destructor clears the cache again so that parsed
// documents do not pass to the next test.
class AttributeViewTest : public testing::Test {
 protected:
  AttributeViewTest() {
    CacheClear();
    UseMetaStorage(universe_, TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
    universe_.LoadFromFile("sample.mdu");
  }
  ~AttributeViewTest() override { CacheClear(); }

  // Returns null when no parameter has the name, which tests use to prove absence too. The pointer
  // refers into the view's own definitions and must not outlive them.
  const TQELSymbolDef* Param(TqelMDAttributeView& view, const std::string& name) {
    const TQELSymbolDefs& definitions = *view.Params().GetFieldDefs();
    const int32_t index = definitions.IndexOf(name);
    return index < 0 ? nullptr : &definitions.GetItem(index);
  }
  // Finds a parameter by the attribute it looks up, for those whose names begin with "param_" and
  // do not show the attribute. The first match wins; null means none.
  const TQELSymbolDef* ParamWithLookupKey(TqelMDAttributeView& view, const std::string& key) {
    const TQELSymbolDefs& definitions = *view.Params().GetFieldDefs();
    for (int32_t i = 0; i < definitions.GetCount(); ++i)
      if (definitions.GetItem(i).LookupKey() == key) return &definitions.GetItem(i);
    return nullptr;
  }

  TMDUniverse universe_;
};

TEST_F(AttributeViewTest, ListsTheCitiesOnceWithTheOtherLevelAsAParameter) {
  TqelMDAttributeView view;
  view.SetUniverse(&universe_);
  view.SetAttribute("customers.city");
  view.Prepare();
  EXPECT_FALSE(view.CommandText().empty());
  // Several customers can share a city, so the query has to be distinct for each city to be listed
  // once.
  EXPECT_EQ(view.MDQuery()->Distinct, 1);
  EXPECT_FALSE(view.AttributeMemberName().empty());
  // Only the attribute was set, so it gets a member while the key member's name stays empty.
  EXPECT_TRUE(view.KeyMemberName().empty());

  // Level members are named with their level: "customers.city.city".
  const TQELSymbolDef* own_key = Param(view, "customers_city_city");
  ASSERT_NE(own_key, nullptr);
  EXPECT_EQ(own_key->Flags() & 0x0002, 0);
  EXPECT_EQ(own_key->Format(), 'A');

  const TQELSymbolDef* customer = ParamWithLookupKey(view, "customers.customers.id");
  ASSERT_NE(customer, nullptr);
  EXPECT_EQ(customer->Name().substr(0, 6), "param_");
  EXPECT_EQ(customer->LookupStruct(), "md!castelwyn");
  EXPECT_EQ(customer->LookupDisplay(), "customers.customers.name");
  EXPECT_EQ(customer->LookupDisplay2(), "customers.customers.id");
  // The group name holds an accented letter, so the literal goes through Ansi() before the
  // comparison; the plain ASCII texts need no conversion.
  EXPECT_EQ(customer->GetGroupName(), Ansi("Níveis Superiores"));
  EXPECT_EQ(customer->GetCaption(), "Customer");

  const TQELSymbolDef* details = Param(view, "_details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->Flags(), 4);
  EXPECT_EQ(details->Default(), "1");
  EXPECT_EQ(details->Format(), 'B');
}

TEST_F(AttributeViewTest, AKeyAndADisplaySortByTheDisplay) {
  TqelMDAttributeView view;
  view.SetUniverse(&universe_);
  view.SetKeyAttribute("customers.id");
  view.SetDisplayAttribute("customers.name");
  // Attribute and display are deliberately the same, "customers.name", with only the key
  // different, so the sort below has two fields.
  view.SetAttribute("customers.name");
  view.Prepare();
  EXPECT_FALSE(view.KeyMemberName().empty());
  EXPECT_FALSE(view.DisplayMemberName().empty());
  // The display has no ordering expression: the display, then the key.
  EXPECT_EQ(view.SortFields, (std::vector<std::string>{view.DisplayMemberName(), view.KeyMemberName()}));
  TMDQueryMember* attribute = view.MDQuery()->FindMemberByExpression("customers.name");
  ASSERT_NE(attribute, nullptr);
  EXPECT_NE(view.MDQuery()->FindMemberByExpression("customers.id"), nullptr);
  // The level's code and key are the same attribute: one hidden parameter for them.
  EXPECT_NE(Param(view, "customers_customers_id"), nullptr);
  EXPECT_NE(Param(view, "customers_customers_name"), nullptr);
}

TEST_F(AttributeViewTest, AnotherAttributeUnpreparesAndBuildsAgain) {
  TqelMDAttributeView view;
  view.SetUniverse(&universe_);
  view.SetAttribute("customers.city");
  view.Prepare();
  // Held as a copy, so the second Prepare cannot alter the text it is compared with.
  const std::string first = view.CommandText();
  // Setting a different attribute is enough to drop the prepared state; the caller has to call
  // Prepare again before reading results.
  view.SetAttribute("products.name");
  EXPECT_FALSE(view.Prepared());
  view.Prepare();
  EXPECT_TRUE(view.Prepared());
  EXPECT_NE(view.CommandText(), first);
  // The old attribute's parameter must be gone, which shows that the definitions are rebuilt and
  // not added to.
  EXPECT_EQ(Param(view, "customers_city_city"), nullptr);
}

TEST_F(AttributeViewTest, WithoutAUniverseItRaises) {
  TqelMDAttributeView view;
  // Setting an attribute without a universe is accepted; the error comes only from Prepare.
  view.SetAttribute("customers.city");
  EXPECT_THROW(view.Prepare(), EMDQueryViewError);
}

TEST_F(AttributeViewTest, TheLookupViewOfAQueryViewNamesItsMembers) {
  TMDProcessor query;
  query.SetUniverse(&universe_);
  TqelMDQueryView owner;
  owner.SetMDQuery(&query);
  // These three strings carry values both ways: they go in as attribute names and come back as the
  // member names of the look-up view, so they must be variables.
  std::string attribute = "customers.name";
  std::string key = "customers.id";
  std::string display = "customers.name";
  std::unique_ptr<TqelMDAttributeView> lookup = CreateLookupView(owner, attribute, key, display);
  ASSERT_NE(lookup, nullptr);
  // The view comes back already prepared, with the universe of the owner's query, so the caller
  // sets neither.
  EXPECT_TRUE(lookup->Prepared());
  EXPECT_EQ(lookup->Universe(), &universe_);
  EXPECT_EQ(attribute, lookup->AttributeMemberName());
  EXPECT_EQ(key, lookup->KeyMemberName());
  EXPECT_EQ(display, lookup->DisplayMemberName());
  EXPECT_FALSE(key.empty());
  owner.SetMDQuery(nullptr);
}

}  // namespace
}  // namespace qel
