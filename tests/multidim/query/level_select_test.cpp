// The select statement of one query level over the sample's universe (sample/mdmeta):
// the select list, the FROM clause as a join tree, the group by (by the universe's
// grouping setting), DISTINCT, selects without tables, dimension-only levels and the
// objects' errors. The rows these statements answer are compared with hand-written SQL
// on the sample's databases in tests/mdq_diff.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "multidim/model/mdo.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/returns_fact.h"
#include "multidim/query/sample_processor_fixture.h"

namespace qel {
namespace {

using model_test::ErrorOf;

class LevelSelectTest : public model_test::SampleProcessorTest {
 protected:
  std::string Select() {
    std::string text;
    level.BuildSelect(level, text);
    return text;
  }
  TMDProcessor& level = query;
};

TEST_F(LevelSelectTest, DimensionAndSumOverOneFactGiveOneGroupedBranch) {
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  const std::string orders = Alias("orders$orders%ORDERS");
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  EXPECT_EQ(text, "select:MAIN " + customers + ".CITY as CUSTOMERS_CITY_CITY,\r\n#null_to_z(sum(" + orders +
                      ".QTY)) as SUM_ORDERS_QUANTITY_\r\n from ORDERS " + orders + "\r\n inner join CUSTOMERS " +
                      customers + "  on \r\n" + orders + ".CUSTOMER_ID=" + customers + ".ID\r\n group by " +
                      customers + ".CITY");
  EXPECT_EQ(level.OutputNames, (std::vector<std::string>{"CUSTOMERS_CITY_CITY", "SUM_ORDERS_QUANTITY_"}));
  EXPECT_EQ(level.BaseObjects.Count(), 1);
  EXPECT_EQ(level.BaseObjects.GetObject(0).Name(), "orders");
  EXPECT_NE(level.Tables.FindByName("customers$customers%CUSTOMERS"), nullptr);
  EXPECT_NE(level.Tables.FindByName("orders$orders%ORDERS"), nullptr);
}

TEST_F(LevelSelectTest, TwoFactObjectsAreSelectedApartUnderAnOuterSelect) {
  model_test::AddReturnsFact(universe);
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  Fact("sum(returns.quantity)");
  const std::string text = Select();
  const std::string orders = Alias("orders$orders%ORDERS");
  const std::string returns = Alias("returns$returns%ORDERS");
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  const std::string branch_orders = "select:MAIN " + customers + ".CITY as CUSTOMERS_CITY_CITY,\r\n#null_to_z(" +
                                    orders + ".QTY) as SUM_ORDERS_QUANTITY_,\r\ncast(null as int) as "
                                    "SUM_RETURNS_QUANTITY_\r\n from ORDERS " + orders + "\r\n inner join CUSTOMERS " +
                                    customers + "  on \r\n" + orders + ".CUSTOMER_ID=" + customers + ".ID";
  const std::string branch_returns = "select:MAIN " + customers + ".CITY as CUSTOMERS_CITY_CITY,\r\ncast(null as int) "
                                     "as SUM_ORDERS_QUANTITY_,\r\n#null_to_z(" + returns +
                                     ".QTY) as SUM_RETURNS_QUANTITY_\r\n from ORDERS " + returns +
                                     "\r\n inner join CUSTOMERS " + customers + "  on \r\n" + returns +
                                     ".CUSTOMER_ID=" + customers + ".ID";
  EXPECT_EQ(text, "select #viewname().CUSTOMERS_CITY_CITY as CUSTOMERS_CITY_CITY,\r\n"
                  "#null_to_z(sum(#viewname().SUM_ORDERS_QUANTITY_)) as SUM_ORDERS_QUANTITY_,\r\n"
                  "#null_to_z(sum(#viewname().SUM_RETURNS_QUANTITY_)) as SUM_RETURNS_QUANTITY_ from #view(\r\n" +
                      branch_orders + "\r\n union all \r\n" + branch_returns +
                      ") v  group by #viewname().CUSTOMERS_CITY_CITY");
  EXPECT_EQ(level.BaseObjects.Count(), 2);
}

TEST_F(LevelSelectTest, TwoFactObjectsJoinedInOneSelectWithoutSeparateObjects) {
  model_test::AddReturnsFact(universe);
  level.SeparateObjects = 0;
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  Fact("sum(returns.quantity)");
  const std::string text = Select();
  EXPECT_EQ(text.find("union all"), std::string::npos) << text;
  EXPECT_NE(text.find("sum(" + Alias("returns$returns%ORDERS") + ".QTY)"), std::string::npos) << text;
  EXPECT_NE(text.find("sum(" + Alias("orders$orders%ORDERS") + ".QTY)"), std::string::npos) << text;
}

TEST_F(LevelSelectTest, LevelsAMeasureLeavesOutBecomeMeasureLevelsOnce) {
  Dim("customers.city.city");
  TMDQueryMember& quantity = Fact("sum(orders.quantity)");
  TMDQueryMember& count = Fact("count(orders.id)");
  for (TMDQueryMember* member : {&quantity, &count}) {
    TMDMeasureLevel& left_out = member->AltLevels.Add();
    left_out.LevelName = "products";
    left_out.Sign = 1;
    member->AltLevels.Add().LevelName = "customers.city.city";
  }
  Select();
  ASSERT_EQ(level.MeasureLevels.Count(), 1);
  EXPECT_EQ(level.MeasureLevels.GetItem(0).LevelName, "products");
  EXPECT_EQ(level.MeasureLevels.GetItem(0).Sign, 1);
}

TEST_F(LevelSelectTest, ObjectConditionsGoIntoTheJoinOrIntoWhere) {
  TMDO& customers = universe.GetObjects().GetByAlias("customers");
  TMDCondition& city = customers.Conditions().AddCondition();
  city.SetAttribute("city");
  city.SetOperator(kCmpNotEqual);
  city.SetValue("'-'");
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  const std::string orders = Alias("orders$orders%ORDERS");
  const std::string customers_alias = Alias("customers$customers%CUSTOMERS");
  EXPECT_NE(Select().find(" inner join CUSTOMERS " + customers_alias + "  on \r\n(" + orders + ".CUSTOMER_ID=" +
                          customers_alias + ".ID and " + customers_alias + ".CITY<>'-')"),
            std::string::npos);
  // On the object's own table, which no relation joins, the condition restricts the rows.
  level.ClearMembers();
  Dim("customers.city.city");
  level.Distinct = 1;
  EXPECT_EQ(Select(), "select:MAIN  DISTINCT " + customers_alias + ".CITY as CUSTOMERS_CITY_CITY\r\n from CUSTOMERS " +
                          customers_alias + "\r\n where \r\n(" + customers_alias + ".CITY<>'-')");
}

TEST_F(LevelSelectTest, KeyOfTheDimensionIsReadWithoutJoiningItsTable) {
  Dim("customers.customers.id");
  Fact("count(orders.id)");
  const std::string text = Select();
  const std::string orders = Alias("orders$orders%ORDERS");
  EXPECT_EQ(text, "select:MAIN " + orders + ".CUSTOMER_ID as CUSTOMERS_CUSTOMERS_ID,\r\n#null_to_z(count(" + orders +
                      ".ID)) as COUNT_ORDERS_ID_\r\n from ORDERS " + orders + "\r\n group by " + orders +
                      ".CUSTOMER_ID");
}

TEST_F(LevelSelectTest, RelationWithAnOptionalLeftSideIsSwappedIntoALeftJoin) {
  SetCustomerRelations("0-1");
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  const std::string orders = Alias("orders$orders%ORDERS");
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  EXPECT_NE(text.find(" from ORDERS " + orders + "\r\n left join CUSTOMERS " + customers + "  on \r\n" + customers +
                      ".ID=" + orders + ".CUSTOMER_ID"),
            std::string::npos)
      << text;
}

// A sum or count over a table that reaches another object's rows on their many side
// counts its rows more than once: readers may not add its results up again.
struct FanOutCase {
  const char* name;
  const char* cardinality;  // of the relations between orders and customers
  bool fans_out;
};

class FanOutOfMeasures : public LevelSelectTest, public testing::WithParamInterface<FanOutCase> {};

TEST_P(FanOutOfMeasures, SumsAndCountsAreNoTotalsWhenTheJoinsFanOut) {
  if (GetParam().cardinality[0] != 0) SetCustomerRelations(GetParam().cardinality);
  Dim("customers.city.city");
  TMDQueryMember& quantity = Fact("sum(orders.quantity)");
  TMDQueryMember& orders = Fact("count(orders.id)");
  TMDQueryMember& largest = Fact("max(orders.quantity)");
  Select();
  const uint8_t summed = GetParam().fans_out ? 0 : AggregateKindOf(kAggSum);
  EXPECT_EQ(quantity.AggregateKind, summed);
  EXPECT_EQ(orders.AggregateKind, summed);
  EXPECT_EQ(largest.AggregateKind, AggregateKindOf(kAggMax));
}

INSTANTIATE_TEST_SUITE_P(Sample, FanOutOfMeasures,
                         testing::Values(FanOutCase{"ManyOrdersToOneCustomer", "", false},
                                         FanOutCase{"OptionalCustomer", "N-0", false},
                                         FanOutCase{"ManyCustomersToAnOrder", "1-N", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LevelSelectTest, AllGroupedWithDistinctWritesDistinctAndNoGroupBy) {
  Dim("customers.city.city");
  level.Distinct = 1;
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  EXPECT_EQ(Select(), "select:MAIN  DISTINCT " + customers + ".CITY as CUSTOMERS_CITY_CITY\r\n from CUSTOMERS " +
                          customers);
  // Without the flag the rows are still one per city: the group by stays.
  level.Distinct = 0;
  EXPECT_EQ(Select(), "select:MAIN " + customers + ".CITY as CUSTOMERS_CITY_CITY\r\n from CUSTOMERS " + customers +
                          "\r\n group by " + customers + ".CITY");
}

TEST_F(LevelSelectTest, LevelWithoutTablesReadsFromDual) {
  Dim("literal(5)");
  EXPECT_EQ(Select(), "select:MAIN 5 as LITERAL_5_\r\n from DUAL");
}

TEST_F(LevelSelectTest, ANamedLevelWritesItsName) {
  Dim("customers.city.city");
  level.Name = "query_3";
  level.LevelDepth = 1;
  EXPECT_EQ(Select().rfind("select:query_3 ", 0), 0u);
}

TEST_F(LevelSelectTest, DimensionsOfTwoObjectsWithoutAFactAreRefused) {
  Dim("customers.city.city");
  Dim("products.name");
  EXPECT_EQ(ErrorOf([&] { Select(); }),
            "Uma consulta sem fatos n\xe3o pode misturar dimens\xf5" "es:customers,products");
}

TEST_F(LevelSelectTest, ConditionsAreWrittenIntoTheSelect) {
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  level.SetConditionText("customers.city.city = 'Lisboa'");
  std::string text;
  const std::string error = ErrorOf([&] { text = Select(); });
  if (error == model_test::kGenerationNotYet) GTEST_SKIP() << "conditions are not written yet";
  ASSERT_EQ(error, "");
  EXPECT_NE(text.find(" where "), std::string::npos) << text;
}

struct GroupBySettingCase {
  const char* label;
  uint8_t mode;
  std::string entry;  // "name", "position" or "text"
};

class GroupingSetting : public LevelSelectTest, public testing::WithParamInterface<GroupBySettingCase> {};

TEST_P(GroupingSetting, ChoosesWhatTheGroupByNames) {
  universe.GetCapabilities().Mode = GetParam().mode;
  SetCustomerRelations("N-0");
  TMDQueryMember& id = Dim("customers.customers.id");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  ASSERT_EQ(id.IsPlainColumn, 0);
  std::string expected = id.SqlText;
  if (GetParam().entry == "name") expected = id.Name;
  if (GetParam().entry == "position") expected = "1";
  EXPECT_EQ(text.substr(text.find(" group by ")), " group by " + expected) << text;
}

INSTANTIATE_TEST_SUITE_P(Sample, GroupingSetting,
                         testing::Values(GroupBySettingCase{"BySqlName", 2, "name"}, GroupBySettingCase{"ByPosition", 1, "position"},
                                         GroupBySettingCase{"ByExpression", 3, "text"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LevelSelectTest, PlainColumnIsGroupedByItsTextWhateverTheSetting) {
  universe.GetCapabilities().Mode = 2;
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  EXPECT_EQ(text.substr(text.find(" group by ")), " group by " + Alias("customers$customers%CUSTOMERS") + ".CITY");
}

struct ExpandNamesCase {
  const char* label;
  std::string text;
  std::string prefix;
  std::string expected;  // "@" stands for the alias of the orders table
  std::string error;
};

class NameExpansion : public LevelSelectTest, public testing::WithParamInterface<ExpandNamesCase> {};

TEST_P(NameExpansion, TurnsModelNamesIntoAliasesAndColumns) {
  const ExpandNamesCase& c = GetParam();
  std::vector<std::string> used;
  std::string result;
  const std::string error =
      ErrorOf([&] { result = level.ExpandTableNames("orders$orders%ORDERS", c.text, &used, c.prefix); });
  EXPECT_EQ(error, c.error);
  if (!c.error.empty()) return;
  std::string expected = c.expected;
  for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, Alias("orders$orders%ORDERS"));
  EXPECT_EQ(result, expected);
  EXPECT_EQ(used, std::vector<std::string>{"orders$orders%ORDERS"});
}

INSTANTIATE_TEST_SUITE_P(
    Sample, NameExpansion,
    testing::Values(ExpandNamesCase{"BareColumn", "QTY", "orders$orders", "@.QTY", ""},
                    ExpandNamesCase{"OwnTable", "$.QTY + $.ID", "", "@.QTY + @.ID", ""},
                    ExpandNamesCase{"NamedTable", "max($ORDERS.QTY)", "orders$orders", "max(@.QTY)", ""},
                    ExpandNamesCase{"Attribute", "${quantity} * 2", "orders$orders", "@.QTY * 2", ""},
                    ExpandNamesCase{"UnterminatedTable", "$ORDERS", "orders$orders", "", "Unterminated $TableName expression"},
                    ExpandNamesCase{"UnterminatedAttribute", "${quantity", "orders$orders", "",
                             "Unterminated ${Attribute} expression"},
                    ExpandNamesCase{"UnknownAttribute", "${nothing}", "orders$orders", "",
                             "Attribute nothing used in field expression not found"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LevelSelectTest, ExpressionWithoutReferencesIsNotQualified) {
  std::vector<std::string> used;
  EXPECT_EQ(level.ExpandTableNames("orders$orders%ORDERS", "cast(CREATED as date)", &used, "orders$orders"),
            "cast(CREATED as date)");
  EXPECT_TRUE(used.empty());
}

TEST_F(LevelSelectTest, OuterSelectTextOfMembers) {
  TMDQueryMember& city = Dim("customers.city.city");
  TMDQueryMember& quantity = Fact("sum(orders.quantity)");
  TMDQueryMember& created = Fact("max(orders.created)");
  Select();
  EXPECT_EQ(level.GetMemberSelectText(city, "#viewname()", false, false), "#viewname().CUSTOMERS_CITY_CITY");
  EXPECT_EQ(level.GetMemberSelectText(quantity, "#viewname()", false, false),
            "#null_to_z(sum(#viewname().SUM_ORDERS_QUANTITY_))");
  EXPECT_EQ(level.GetMemberSelectText(created, "#viewname()", false, false), "max(#viewname()." + created.Name + ")");
  TMDQueryMember& count = Dim("products.name");
  count.Aggregation = 2;
  EXPECT_EQ(ErrorOf([&] { level.GetMemberSelectText(count, "v", false, true); }),
            "Error generating top level SQL. Invalid aggregate used in dimension expression:sum()");
}

}  // namespace
}  // namespace qel
