// The sample's universe (sample/mdmeta) read in full through the folder storage and through
// the broker storage (its calls answered from the same folder in this process): objects,
// levels, outriggers, the extension of the orders, relations, measures, KPI groups, KPIs,
// perspectives, and the namespace file with its class file.
#include <gtest/gtest.h>

#include "multidim/documents/meta_loader.h"
#include "multidim/readers/model_dump.h"
#include "multidim/storage/folder_call_provider.h"
#include "multidim/storage/meta_storage_broker.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::test {
namespace {

// The build has to define QEL_SAMPLE_MDMETA as a string literal holding the folder; the final
// slash is added here.
const std::string kSampleFolder = std::string(QEL_SAMPLE_MDMETA) + "/";

// Both loaders pass through one Load(), so the storage is the only thing that differs between two
// universes read from the same document.
class SampleUniverseTest : public ::testing::Test {
 protected:
  // The cache is not tied to one universe, so it is cleared on both sides of a test. Otherwise a
  // test could be served files parsed by an earlier one.
  void SetUp() override { CacheClear(); }
  void TearDown() override { CacheClear(); }

  static std::unique_ptr<TMDUniverse> Load(const std::string& document,
                                           ComPtr<IMDOMetaStorage> storage) {
    auto universe = std::make_unique<TMDUniverse>();
    // The storage must be in place before LoadFromFile(), which reads through it.
    UseMetaStorage(*universe, std::move(storage));
    universe->LoadFromFile(document);
    return universe;
  }
  static std::unique_ptr<TMDUniverse> LoadFromFolder(const std::string& document) {
    return Load(document, TMDOMetaStorageDirect::CreateOn(kSampleFolder));
  }
  static std::unique_ptr<TMDUniverse> LoadThroughMethods(const std::string& document) {
    // The provider answers the storage's calls from the folder inside this process, so no server
    // has to run.
    ComPtr<ICallProvider> provider(new FolderCallProvider(kSampleFolder));
    return Load(document, TMDOMetaStorage::Create(provider));
  }
};

// Returns the names in list order, so the comparisons below also fix the order. Asking for the
// attributes loads an object that is not loaded yet.
std::vector<std::string> AttributeNames(TMDO& mdo) {
  std::vector<std::string> names;
  for (const auto& attribute : mdo.GetAttributes()) names.push_back(attribute->FullName);
  return names;
}

TEST_F(SampleUniverseTest, UniverseFileRegistersItsObjectsAndReadsThemOnFirstUse) {
  const auto universe = LoadFromFolder("sample.mdu");
  TMDOList& objects = universe->GetObjects();
  ASSERT_EQ(objects.Count(), 4);
  EXPECT_EQ(objects.GetItem(0).Key(), "customers$customers");
  EXPECT_EQ(objects.GetItem(1).Key(), "products$products");
  TMDO& calendar = objects.GetByKey("calendar$calendar");
  // The alias is calendar but the document is dates.mdo, so the key does not tell which file is
  // read.
  EXPECT_EQ(calendar.FileName(), "dates.mdo");
  // Has to come before the first getter that loads the object; GetKind() below needs the
  // document's root.
  EXPECT_FALSE(calendar.IsLoaded());
  // This comes from the universe file, so it is known while the object's document is still unread.
  EXPECT_EQ(calendar.DesignRight, 720);

  EXPECT_EQ(calendar.GetKind(), kMDODimension);
  std::vector<std::string> levels;
  for (const auto& level : calendar.GetLevels()) levels.push_back(level->Name);
  // The list ends with a level that has no name, after the three named ones.
  EXPECT_EQ(levels, (std::vector<std::string>{"year", "month", "dates", ""}));
  // The main level is named after the document, dates, and not after the alias.
  EXPECT_EQ(calendar.MainLevel()->Name, "dates");
  // A key attribute is stored with its level in front, here the attribute month of the level
  // month.
  EXPECT_EQ(calendar.GetLevels().GetByName("month").KeyAttribute, "month.month");
  EXPECT_EQ(calendar.GetAttributes().GetByName("dates.order").GetFieldName(), "ID");
  EXPECT_EQ(calendar.GetAttributes().GetByName("year.year").TableName, "calendar$calendar%ORDERS");
}

TEST_F(SampleUniverseTest, CustomersHaveACityLevelAndADerivedUpperCaseName) {
  const auto universe = LoadFromFolder("sample.mdu");
  TMDO& customers = universe->GetObjects().GetByAlias("customers");
  EXPECT_EQ(customers.GetSize(), 3);
  EXPECT_EQ(customers.Implements, std::vector<std::string>{"party"});
  EXPECT_EQ(customers.ExtraAliases, std::vector<std::string>{"clients"});
  // Attributes inside a level carry its name before the dot; the city level comes first in the
  // document order kept here.
  EXPECT_EQ(AttributeNames(customers),
            (std::vector<std::string>{"city.city", "customers.id", "customers.name",
                                      "customers.name_upper"}));
  const TMDOLevel& city = customers.GetLevels().GetByName("city");
  EXPECT_EQ(city.Caption, "City");
  EXPECT_FALSE(city.IsMain());
  EXPECT_EQ(customers.MainLevel()->Name, "customers");
  TMDOAttribute& name = customers.GetAttributes().GetByName("customers.name");
  EXPECT_EQ(name.DataType, 1);
  EXPECT_EQ(name.DataSize, 60);
  EXPECT_EQ(name.DataHint, "text");
  TMDOAttribute& upper = customers.GetAttributes().GetByName("customers.name_upper");
  // The attribute is derived: the source is named by level and attribute, and the field is the
  // transform applied to the source's field, NAME.
  EXPECT_EQ(upper.TransformName, "upper");
  EXPECT_EQ(upper.TransformSource, "customers.name");
  EXPECT_EQ(upper.PeekFieldName(), "upper(NAME)");
  // An attribute of an object file may have an empty caption; only the class format fills one in
  // from the name.
  EXPECT_EQ(upper.Caption, "");
}

TEST_F(SampleUniverseTest, OrdersAreAFactWithOutriggersAndTheirExtension) {
  const auto universe = LoadFromFolder("sample.mdu");
  TMDO& orders = universe->GetObjects().GetByAlias("orders");
  // The extension was merged while the universe file was read.
  EXPECT_TRUE(orders.IsLoaded());
  EXPECT_EQ(orders.GetKind(), kMDOFact);
  EXPECT_EQ(orders.GetSize(), 1000);
  EXPECT_EQ(AttributeNames(orders), (std::vector<std::string>{"id", "customer", "product",
                                                              "quantity", "created", "day",
                                                              "month"}));
  ASSERT_EQ(orders.GetOutriggers().Count(), 3);
  // Index 2 is the last of the three outriggers counted above; the calendar is reached through the
  // order's own id.
  TOutrigger& calendar = orders.GetOutriggers().GetItem(2);
  EXPECT_EQ(calendar.TargetAlias, "calendar");
  ASSERT_EQ(calendar.Relations().Count(), 1);
  EXPECT_EQ(calendar.Relations().GetItem(0).Left().SideText, "orders$orders.id");
  EXPECT_EQ(calendar.Relations().GetItem(0).Cardinality, "N-1");
  EXPECT_EQ(orders.GetOutriggers().GetItem(0).Relations().GetItem(0).Forced, 2);
  TMDOAttribute& id = orders.GetAttributes().GetByName("id");
  EXPECT_EQ(id.DataType, 3);
  // The flag is kept because this is a fact; a dimension's attribute would have it cleared. It
  // also sets HasDegenerateCaption on the object.
  EXPECT_EQ(id.Degenerate, 1);
  EXPECT_EQ(orders.HasDegenerateCaption, 1);
  EXPECT_EQ(orders.GetAttributes().GetByName("quantity").Additive, 1);
  EXPECT_EQ(orders.GetAttributes().GetByName("quantity").DisplayFormat, "#,##0");
  const TMDOLevel* level = orders.GetLevels().FindByName("");
  // The orders have no named level, and FindByName("") returns a pointer that is null when the
  // unnamed one is absent, so the test stops here before using it.
  ASSERT_NE(level, nullptr);
  // With no named level to take the role, the unnamed one is the main level.
  EXPECT_TRUE(level->IsMain());
  EXPECT_EQ(level->HasVisible, 1);
  EXPECT_EQ(level->HasVisibleDim, 1);
}

TEST_F(SampleUniverseTest, RelationsMeasuresKpisAndPerspectives) {
  const auto universe = LoadFromFolder("sample.mdu");
  ASSERT_EQ(universe->Relations().Count(), 2);
  TMDORelation& customer = universe->Relations().GetItem(0);
  // The text reads as the key customers$customers, then the level customers, then the attribute
  // id.
  EXPECT_EQ(customer.Right().SideText, "customers$customers.customers.id");
  EXPECT_EQ(customer.Forced, 2);
  EXPECT_EQ(universe->Relations().GetItem(1).Operator, "=");
  // A relation of the universe is also listed on the object it joins.
  EXPECT_EQ(universe->GetObjects().GetByAlias("customers").ListedRelations().Count(), 1);

  TMDOMeasureList& measures = universe->GetMeasures();
  EXPECT_EQ(measures.GetMeasure("quantity").AggregateExpression, "sum(orders.quantity)");
  EXPECT_EQ(measures.GetMeasure("amount").Caption, "Amount of orders");
  EXPECT_EQ(measures.GetMeasure("sales.average_quantity").Caption, "average_quantity");
  // The filter names the group's target fact even though this universe builds no such object, as
  // the last check of this test shows.
  EXPECT_EQ(measures.GetMeasure("orders_volume.value").AggregateExpression,
            "sum(orders.quantity){f: exists kpigroup_sales_target}");
  EXPECT_EQ(universe->FindMeasureName("quantity"), "quantity");

  ASSERT_EQ(universe->GetKpiGroups().Count(), 1);
  TMDKPIGroup& sales = universe->GetKpiGroups().GetItem(0);
  EXPECT_EQ(sales.TimeDimension, "calendar.month.month");
  ASSERT_EQ(sales.Dimensions.Count(), 2);
  EXPECT_EQ(sales.Dimensions.GetItem(0).FieldName, "city");
  // The link runs both ways: the KPI names its group, and the group collects the names of its
  // KPIs.
  EXPECT_EQ(sales.KpiNames, std::vector<std::string>{"orders.volume"});
  TMDKPI& volume = universe->GetKpis().GetByName("orders.volume");
  EXPECT_EQ(volume.Description, "Orders volume");
  EXPECT_EQ(volume.TargetExpression, "sum(orders.quantity) * 1.1");

  TMDPerspective& perspective = universe->GetPerspectives().GetByName("sales");
  EXPECT_EQ(perspective.Caption, "Sales");
  EXPECT_EQ(perspective.Kpis, std::vector<std::string>{"orders.volume"});
  EXPECT_EQ(perspective.Dimensions, (std::vector<std::string>{"customers", "calendar"}));
  // A perspective's list can hold plain universe measures and ones with a perspective's name in
  // front.
  EXPECT_EQ(perspective.Measures, (std::vector<std::string>{"quantity", "sales.average_quantity"}));
  EXPECT_EQ(universe->GetPerspectives().GetByName("stock").Caption, "stock");
  // No KPI group becomes a fact outside the main universe file.
  EXPECT_EQ(universe->GetObjects().Find("kpigroup_sales_target"), nullptr);
}

TEST_F(SampleUniverseTest, NamespaceFileReadsItsClasses) {
  const auto universe = LoadFromFolder("sample.mdn");
  ASSERT_EQ(universe->GetObjects().Count(), 2);
  TMDO& catalog = universe->GetObjects().GetByAlias("catalog");
  EXPECT_EQ(catalog.FileName(), "shop.mdc");
  EXPECT_EQ(catalog.GetKind(), kMDODimension);
  EXPECT_EQ(catalog.StoredCaption(), "Catalogue");
  const TMDOLevel* level = catalog.GetLevels().FindByName("");
  // The pointer is used on the lines below, so a missing level must end the test here.
  ASSERT_NE(level, nullptr);
  // One unnamed level gathers the three roles, each held by a different attribute.
  EXPECT_EQ(level->KeyAttribute, "id");
  EXPECT_EQ(level->CodeAttribute, "code");
  EXPECT_EQ(level->DisplayAttribute, "name");
  EXPECT_EQ(catalog.GetAttributes().GetByName("code").Caption, "Code");
  EXPECT_EQ(catalog.GetAttributes().GetByName("name").Required, 1);
  EXPECT_EQ(catalog.GetTables().GetItem(0).ContractName, "shop");
  ASSERT_EQ(catalog.GetOutriggers().Count(), 1);
  EXPECT_EQ(catalog.GetOutriggers().GetItem(0).TargetName, "stock");

  TMDO& stock = universe->GetObjects().GetByAlias("stock");
  // A nested class has its path in the file name, shop/stock.mdc, and the contract name below is
  // the same path without the file type.
  EXPECT_EQ(stock.FileName(), "shop/stock.mdc");
  EXPECT_EQ(stock.GetKind(), kMDOFact);
  EXPECT_EQ(stock.GetCaption(), "Stock");
  EXPECT_EQ(stock.GetTables().GetItem(0).ContractName, "shop/stock");
  // The nested class's attribute lies on the table PRODUCTS, qualified with its own key and not
  // the outer class's.
  EXPECT_EQ(stock.GetAttributes().GetByName("stock").TableName, "stock$stock%PRODUCTS");
  // The additive attribute of the class is also a measure of the universe.
  EXPECT_EQ(universe->GetMeasures().GetMeasure("measures.stock.stock").AggregateExpression,
            "sum(stock.stock)");

  EXPECT_EQ(universe->GetMeasures().GetMeasure("products_in_stock").Caption, "Products in stock");
  TMDPerspective& catalogue = universe->GetPerspectives().GetByName("catalogue");
  EXPECT_EQ(catalogue.Measures,
            (std::vector<std::string>{"products_in_stock", "catalogue.product_count"}));
  // The class files are read while the namespace is in use, but the current document is still the
  // namespace.
  EXPECT_EQ(universe->CurrentDocument, "sample.mdn");
}

TEST_F(SampleUniverseTest, BothStoragesGiveTheSameModel) {
  for (const char* document : {"sample.mdu", "sample.mdn"}) {
    SCOPED_TRACE(document);
    // The temporary universe lives until the dump returns and is destroyed at the end of this
    // statement, before the cache is cleared.
    const std::string from_folder = DumpUniverse(*LoadFromFolder(document));
    // Without this the second load could be served the files the first one parsed, and the
    // comparison would no longer test the other storage.
    CacheClear();
    const std::string through_methods = DumpUniverse(*LoadThroughMethods(document));
    CacheClear();
    EXPECT_EQ(from_folder, through_methods);
    // Two dumps without objects would also be equal, so this makes sure that something was read.
    EXPECT_NE(from_folder.find("object "), std::string::npos);
  }
}

}  // namespace
}  // namespace qel::test
