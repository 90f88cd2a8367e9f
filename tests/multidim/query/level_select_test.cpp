// The select statement of one query level over the sample's universe (sample/mdmeta):
// the select list, the FROM clause as a join tree, the group by (by the universe's
// grouping setting), DISTINCT, selects without tables, dimension-only levels and the
// objects' errors. The rows these statements answer are compared with hand-written SQL
// on the sample's databases in tests/mdq_diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/operator_tables.h"
#include "multidim/model/relation.h"
#include "multidim/model/tables_schema.h"
#include "multidim/query/customers_detail_table.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/returns_fact.h"
#include "multidim/query/sample_processor_fixture.h"
#include "multidim/query/sql_name.h"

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

// Where the table is joined, alone or with the tables joined inside its own join.
size_t JoinAt(const std::string& text, const std::string& table) {
  return std::min(text.find(" join " + table + " "), text.find(" join (" + table + " "));
}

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

// An aggregate of an expression reads its fact's rows like an aggregate of one attribute:
// the object under the expression is the select's base.
TEST_F(LevelSelectTest, AnAggregateOfAnExpressionIsTakenOverItsFactsRows) {
  const std::string orders = Alias("orders$orders%ORDERS");
  const struct {
    const char* measure;
    std::string item;
  } cases[] = {
      {"sum(orders.quantity mod 2)", "#null_to_z(sum(mod((" + orders + ".QTY),2)))"},
      {"sum(mod(orders.quantity, 3))", "#null_to_z(sum(mod((" + orders + ".QTY),3)))"},
      {"sum(orders.quantity * 2)", "#null_to_z(sum(((" + orders + ".QTY) * 2)))"},
      {"count(orders.quantity + 1)", "#null_to_z(count(((" + orders + ".QTY) + 1)))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measure);
    query.Clear();
    Dim("customers.city.city");
    Fact(c.measure);
    std::string text;
    ASSERT_EQ(ErrorOf([&] { text = Select(); }), "");
    EXPECT_NE(text.find(c.item), std::string::npos) << text;
    EXPECT_NE(text.find(" from ORDERS " + orders), std::string::npos) << text;
    EXPECT_NE(text.find(" group by "), std::string::npos) << text;
    ASSERT_EQ(level.BaseObjects.Count(), 1);
    EXPECT_EQ(level.BaseObjects.GetObject(0).Name(), "orders");
  }
}

// A dimension computed on the rows of one object is written and grouped by as computed:
// the attribute under it is no column of the select.
TEST_F(LevelSelectTest, ADimensionComputedOnOneObjectsRowsGroupsByItsValue) {
  Dim("customers.id * 2");
  Fact("sum(orders.quantity)");
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  const std::string text = Select();
  EXPECT_NE(text.find("(" + customers + ".ID) * 2 as CUSTOMERS_ID_2"), std::string::npos) << text;
  EXPECT_NE(text.find(" group by 1"), std::string::npos) << text;
  EXPECT_EQ(text.find(customers + ".ID as "), std::string::npos) << text;
  EXPECT_EQ(level.OutputNames, (std::vector<std::string>{"CUSTOMERS_ID_2", "SUM_ORDERS_QUANTITY_"}));
}

// Beside a level read by its own select the computed value is handed on by its column;
// beside a grouping measure, whose extremes are joined back by the dimensions'
// attributes, it is computed after the select over its attribute.
TEST_F(LevelSelectTest, ADimensionComputedOnRowsBesideLevels) {
  query.SetQueryText(
      "select customers.id mod 2 as m, calendar.year.year as y, sum(orders.quantity){l:calendar.year.year} as yq, "
      "quantity");
  std::string script;
  ASSERT_EQ(ErrorOf([&] { query.GetSQL(script); }), "");
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  EXPECT_NE(script.find("mod((" + customers + ".ID),2) as MOD_CUSTOMERS_ID_2_"), std::string::npos) << script;
  // The level over the first reads the value from it, not the customers again.
  EXPECT_NE(script.find(".MOD_CUSTOMERS_ID_2_ as MOD_CUSTOMERS_ID_2_"), std::string::npos) << script;
  EXPECT_EQ(script.find("CUSTOMERS " + customers + " on 1=1"), std::string::npos) << script;

  TMDProcessor grouping;
  grouping.SetUniverse(&universe);
  grouping.SetSession(session.get());
  grouping.SetQueryText("select upper(customers.city) as u, sum(orders.quantity){l:~,>orders.created} as last_qty");
  ASSERT_EQ(ErrorOf([&] { grouping.GetSQL(script); }), "");
  EXPECT_EQ(grouping.DimensionsOnRows, 0);
  EXPECT_NE(script.find(".CUSTOMERS_CITY_CITY=" + customers + ".CITY"), std::string::npos) << script;
  EXPECT_EQ(script.find("upper("), std::string::npos) << script;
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
  EXPECT_EQ(text.rfind("select:MAIN "), 0u) << text;
  EXPECT_EQ(text.find(" from ", text.find(" from ") + 1), std::string::npos) << text;
  EXPECT_NE(text.find(" from ORDERS " + Alias("orders$orders%ORDERS") + "\r\n"), std::string::npos) << text;
  for (const char* table : {"orders$orders%ORDERS", "returns$returns%ORDERS"}) {
    EXPECT_NE(text.find(" ORDERS " + Alias(table)), std::string::npos) << text;
    EXPECT_NE(text.find("sum(" + Alias(table) + ".QTY)"), std::string::npos) << text;
  }
}

// A measure computed at a level of its own (no top total) is read in one select with the
// rows beside it, even where they are not grouped; rows of several facts still get a
// select each under the outer select, where joined they would repeat each other's rows.
struct OwnLevelCase {
  const char* name;
  std::vector<std::string> facts;
  int own;  // the fact member computed at a level of its own, -1 none
  bool returns;
  bool one_select;
};

void PrintTo(const OwnLevelCase& c, std::ostream* out) { *out << c.name; }

class OwnLevelMeasure : public LevelSelectTest, public testing::WithParamInterface<OwnLevelCase> {};

TEST_P(OwnLevelMeasure, DecidesWhetherTheRowsAreReadInOneSelect) {
  const OwnLevelCase& c = GetParam();
  if (c.returns) model_test::AddReturnsFact(universe);
  // Rows of a quantity that cannot be grouped leave the level ungrouped.
  universe.GetCapabilities().Mode = 0;
  universe.GetObjects().GetByAlias("orders").GetAttributes().Find("quantity")->CanGroup = 0;
  Dim("customers.city.city");
  for (size_t i = 0; i < c.facts.size(); ++i) Fact(c.facts[i]).OwnLevel = static_cast<int>(i) == c.own ? 1 : 0;
  const std::string text = Select();
  EXPECT_EQ(text.find("#view(") != std::string::npos, !c.one_select) << text;
  EXPECT_EQ(text.rfind("select:MAIN ", 0) == 0, c.one_select) << text;
  EXPECT_EQ(text.find(" union all ") != std::string::npos, c.returns) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnLevelMeasure,
    testing::Values(OwnLevelCase{"RowsOfOneFact", {"orders.quantity"}, 0, false, true},
                    OwnLevelCase{"RowsWithoutAnOwnLevel", {"orders.quantity"}, -1, false, false},
                    OwnLevelCase{"ATopTotalIsNoOwnLevel", {"orders.quantity", "sum(orders.quantity){l:_top}"}, 1,
                                 false, false},
                    OwnLevelCase{"TwoFactsKeepASelectEach", {"sum(orders.quantity)", "sum(returns.quantity)"}, 0, true,
                                 false}),
    [](const testing::TestParamInfo<OwnLevelCase>& info) { return std::string(info.param.name); });

// Notes kept for some customers in a table of their own, joined to the customers' table
// by its key: a member that reads only the notes needs the customers' table only to get
// from the orders to the notes.
class JoinOnlyTable : public LevelSelectTest {
 protected:
  void AddNotes(const std::string& cardinality) {
    model_test::AddCustomersDetailTable(universe, "NOTES", cardinality, {"note", "NOTE", 1});
  }
  std::string orders = Alias("orders$orders%ORDERS");
  std::string notes = Alias("customers$customers%NOTES");
};

struct JoinOnlyCase {
  const char* name;
  const char* notes_per_customer;
  const char* join;  // how the notes are joined to the orders, without the customers
  std::string condition;  // "@" the orders' alias, "%" the notes'
};

void PrintTo(const JoinOnlyCase& c, std::ostream* out) { *out << c.name; }

class JoinOnlyTableLeaves : public JoinOnlyTable, public testing::WithParamInterface<JoinOnlyCase> {};

TEST_P(JoinOnlyTableLeaves, TheOrdersJoinTheNotesDirectly) {
  AddNotes(GetParam().notes_per_customer);
  std::string condition = GetParam().condition;
  for (size_t at; (at = condition.find('@')) != std::string::npos;) condition.replace(at, 1, orders);
  for (size_t at; (at = condition.find('%')) != std::string::npos;) condition.replace(at, 1, notes);
  Dim("customers.note");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  EXPECT_EQ(JoinAt(text, "CUSTOMERS"), std::string::npos) << text;
  EXPECT_NE(text.find(" from ORDERS " + orders + "\r\n " + GetParam().join + " join NOTES " + notes + "  on \r\n" +
                      condition + "\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(level.Tables.FindByName("customers$customers%CUSTOMERS"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Sample, JoinOnlyTableLeaves,
    testing::Values(
        // A customer may have no note: a missing one reads as the blank row of the customers.
        JoinOnlyCase{"OneNoteAtMost", "1-1", "inner", "#null_to_n(@.CUSTOMER_ID,-2000000000)=%.CUSTOMER_ID"},
        // Several notes: the orders of a customer without any stay.
        JoinOnlyCase{"SeveralNotes", "1-N", "left", "@.CUSTOMER_ID=%.CUSTOMER_ID"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list of the customers' notes alone starts from the customers' table: the model's
// join from there decides which notes are listed, so the table stays.
TEST_F(JoinOnlyTable, ALevelOfDimensionsAloneKeepsIt) {
  AddNotes("1-N");
  Dim("customers.note");
  const std::string text = Select();
  EXPECT_NE(text.find("CUSTOMERS " + Alias("customers$customers%CUSTOMERS")), std::string::npos) << text;
}

TEST_F(JoinOnlyTable, AReadTableStays) {
  AddNotes("1-1");
  Dim("customers.note");
  Dim("customers.customers.name");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  EXPECT_NE(JoinAt(text, "CUSTOMERS"), std::string::npos) << text;
  EXPECT_NE(JoinAt(text, "NOTES"), std::string::npos) << text;
}

// A grouping measure: a filter level holds the extreme of the entry at the measure's
// dimensions, written before the measure's level, which joins it like a fact table by the
// extreme and by every dimension (inner: the rows without the extreme drop out). The count
// that brings the filter level into the select is no column.
struct GroupingCase {
  const char* name;
  const char* mdq;
  const char* extreme;         // the filter level's select item, "%s" for the entry's table alias
  const char* extreme_table;   // the table the extreme reads
  const char* column;          // the extreme's column, with its type
  const char* joined;          // the field of the measure's rows the extreme meets, "%s" for its alias
  const char* joined_table;
  const char* dimension;       // the filter level's dimension column and the field it meets
  const char* dimension_table;
  const char* dimension_field;
  const char* condition;       // the where both selects carry, "%s" for its table's alias; or null
  const char* condition_table;
};

std::string Filled(const std::string& pattern, const std::string& alias) {
  std::string text = pattern;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, alias);
  return text;
}

class GroupingMeasures : public LevelSelectTest, public testing::WithParamInterface<GroupingCase> {};

TEST_P(GroupingMeasures, JoinTheFilterLevelInTheMeasuresOwnSelect) {
  const GroupingCase& c = GetParam();
  query.SetQueryText(c.mdq);
  std::string script;
  query.GetSQL(script);
  const size_t set = script.find("#set(flt_");
  ASSERT_NE(set, std::string::npos) << script;
  const std::string filter = script.substr(set + 5, script.find(',', set) - set - 5);
  const std::string filter_alias = Alias(filter + "$" + filter + "%#replace(" + filter + ")");
  const size_t filter_select = script.find("select:" + filter + " ");
  ASSERT_NE(filter_select, std::string::npos) << script;
  const size_t measure_select = script.find("select:query_", filter_select);
  ASSERT_NE(measure_select, std::string::npos) << script;
  const std::string filter_text = script.substr(filter_select, measure_select - filter_select);
  const std::string measure_text = script.substr(measure_select, script.find(';', measure_select) - measure_select);

  EXPECT_NE(script.find("#createtable(" + std::string(c.dimension) + " varchar(60)," + c.column + ")"), std::string::npos)
      << script;
  const std::string column = std::string(c.column).substr(0, std::string(c.column).find(' '));
  EXPECT_NE(filter_text.find(Filled(c.extreme, Alias(c.extreme_table)) + " as " + column), std::string::npos)
      << filter_text;
  const size_t filter_join = JoinAt(measure_text, "#replace(" + filter + ") " + filter_alias);
  ASSERT_NE(filter_join, std::string::npos) << measure_text;
  EXPECT_EQ(measure_text.substr(0, filter_join).ends_with(" inner"), true) << measure_text;
  EXPECT_NE(measure_text.find(filter_alias + "." + column + "=" + Filled(c.joined, Alias(c.joined_table))),
            std::string::npos)
      << measure_text;
  EXPECT_NE(measure_text.find(filter_alias + "." + c.dimension + "=" + Alias(c.dimension_table) + "." +
                              c.dimension_field),
            std::string::npos)
      << measure_text;
  if (c.condition != nullptr) {
    const std::string condition = Filled(c.condition, Alias(c.condition_table));
    EXPECT_NE(filter_text.find(condition), std::string::npos) << filter_text;
    EXPECT_NE(measure_text.find(condition), std::string::npos) << measure_text;
  }
  // One select of the measure's rows, and the count that joins the filter level is never written.
  EXPECT_EQ(script.find("union all"), std::string::npos) << script;
  EXPECT_EQ(script.find("count("), std::string::npos) << script;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupingMeasures,
    testing::Values(
        GroupingCase{"LastOrderOfEachProduct", "select products.name, sum(orders.quantity){l:~,>orders.created}",
                     "max(%s.CREATED)", "orders$orders%ORDERS", "MAX_ORDERS_CREATED_ timestamp", "%s.CREATED",
                     "orders$orders%ORDERS", "PRODUCTS_NAME", "products$products%PRODUCTS", "NAME", nullptr, nullptr},
        GroupingCase{"FirstOrderOfEachProduct", "select products.name, sum(orders.quantity){l:~,<orders.created}",
                     "min(%s.CREATED)", "orders$orders%ORDERS", "MIN_ORDERS_CREATED_ timestamp", "%s.CREATED",
                     "orders$orders%ORDERS", "PRODUCTS_NAME", "products$products%PRODUCTS", "NAME", nullptr, nullptr},
        // An entry on a dimension's object is read from the fact's own column, and met there:
        // the report need not read the dimension.
        GroupingCase{"LastCustomerOfEachProduct",
                     "select products.name, sum(orders.quantity){l:~,>customers.customers.id}",
                     "#null_to_z(max(%s.CUSTOMER_ID))", "orders$orders%ORDERS", "MAX_ORDERS_CUSTOMER_ int",
                     "%s.CUSTOMER_ID", "orders$orders%ORDERS", "PRODUCTS_NAME", "products$products%PRODUCTS", "NAME",
                     nullptr, nullptr},
        GroupingCase{"LastOrderInACity",
                     "select products.name, sum(orders.quantity){l:~,>orders.created} where "
                     "customers.city.city = 'Lisboa'",
                     "max(%s.CREATED)", "orders$orders%ORDERS", "MAX_ORDERS_CREATED_ timestamp", "%s.CREATED",
                     "orders$orders%ORDERS", "PRODUCTS_NAME", "products$products%PRODUCTS", "NAME",
                     "%s.CITY = 'Lisboa'", "customers$customers%CUSTOMERS"}),
    [](const testing::TestParamInfo<GroupingCase>& info) { return std::string(info.param.name); });

// A condition on a measure keeps or drops rows of the report by the report's values: it
// says nothing of which rows the extreme is taken from. Neither the filter level nor the
// grouping measure's level carries it; the report's select does, whether it compares
// another measure or the grouping measure itself. The where on the rows holds in both.
TEST_F(LevelSelectTest, AConditionOnAMeasureBesideAGroupingMeasureIsLeftToTheReport) {
  for (const char* condition : {"sum(orders.quantity) > 130", "sum(orders.quantity){l:~,>orders.created} > 131"}) {
    SCOPED_TRACE(condition);
    TMDProcessor statement;
    statement.SetUniverse(&universe);
    statement.SetQueryText(std::string("select products.name, sum(orders.quantity) as total, "
                                             "sum(orders.quantity){l:~,>orders.created} as last_qty "
                                             "where customers.city.city = 'Lisboa' and ") +
                                 condition);
    std::string script;
    ASSERT_EQ(ErrorOf([&] { statement.GetSQL(script); }), "");
    const std::string bound = std::string(condition).substr(std::string(condition).rfind(' '));
    const size_t filter_select = script.find("select:flt_");
    ASSERT_NE(filter_select, std::string::npos) << script;
    const size_t measure_select = script.find("select:query_", filter_select);
    ASSERT_NE(measure_select, std::string::npos) << script;
    for (const std::string& text : {script.substr(filter_select, measure_select - filter_select),
                                    script.substr(measure_select, script.find(';', measure_select) - measure_select)}) {
      EXPECT_EQ(text.find(bound), std::string::npos) << text;
      EXPECT_NE(text.find(".CITY = 'Lisboa'"), std::string::npos) << text;
    }
    const std::string report = script.substr(script.rfind("});") + 3);
    EXPECT_NE(report.find(" having "), std::string::npos) << report;
    EXPECT_NE(report.find(bound + ")"), std::string::npos) << report;
  }
}

// A condition on a grouping measure, whose value a level of its own computes, can not be
// joined by OR to a condition on a measure of the report: the refusal names the condition
// on the grouping measure, not an attribute. Joined by AND they are written.
TEST_F(LevelSelectTest, AnOrOfAGroupingMeasureAndAReportMeasureIsRefusedByName) {
  const std::string grouping = "sum(orders.quantity){l:~,>orders.created}";
  const std::string refusal = "The condition (" + grouping +
                              " > 5) compares a measure computed in a level of its own, and OR joins it to a "
                              "condition on a measure of the report";
  const std::vector<std::string> member_lists = {
      "products.name, sum(orders.quantity) as total, " + grouping + " as last_qty",
      "products.name, " + grouping + " as last_qty", "products.name, sum(orders.quantity) as total"};
  const std::vector<std::string> conditions = {
      grouping + " > 5 or sum(orders.quantity) > 100", "sum(orders.quantity) > 100 or " + grouping + " > 5",
      "products.name = 'Pen 1' and (" + grouping + " > 5 or count(orders.id) > 3)"};
  for (const std::string& members : member_lists) {
    for (const std::string& condition : conditions) {
      SCOPED_TRACE(members + " where " + condition);
      TMDProcessor statement;
      statement.SetUniverse(&universe);
      statement.SetQueryText("select " + members + " where " + condition);
      std::string script;
      const std::string error = ErrorOf([&] { statement.GetSQL(script); });
      EXPECT_TRUE(error.starts_with(refusal)) << error;
    }
    TMDProcessor joined;
    joined.SetUniverse(&universe);
    joined.SetQueryText("select " + members + " where " + grouping + " > 5 and sum(orders.quantity) > 100");
    std::string script;
    EXPECT_EQ(ErrorOf([&] { joined.GetSQL(script); }), "") << members;
  }
}

// A filter on the months beside a year's total: the total's level holds the month only for
// its where, so the report takes the level's one value per year rather than adding it up
// over the orders of a month, and groups its rows by its own dimensions only. The rows
// these answer are compared with SQL in tests/mdq_diff.
TEST_F(LevelSelectTest, AMemberOnlyAFilterNamesNeitherAddsUpALevelNorSplitsTheReport) {
  for (const char* filter : {"calendar.month.month <= 6", "calendar.month.month > 3 and customers.city.city = 'Porto'"}) {
    SCOPED_TRACE(filter);
    TMDProcessor statement;
    statement.SetUniverse(&universe);
    statement.SetQueryText(std::string("select calendar.year.year, customers.city.city, sum(orders.quantity) as q, "
                                       "sum(orders.quantity){l:calendar.year.year} as yq where ") +
                           filter);
    std::string script;
    ASSERT_EQ(ErrorOf([&] { statement.GetSQL(script); }), "");
    const std::string report = script.substr(script.rfind("});") + 3);
    EXPECT_EQ(report.find("sum(#viewname()."), std::string::npos) << report;
    // The select over the branches: its items, and its group by after the branches.
    const size_t inner = report.find(" from #view(");
    const size_t group_by = report.rfind(") v ");
    ASSERT_NE(inner, std::string::npos) << report;
    ASSERT_NE(group_by, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, inner).find("CALENDAR_MONTH_MONTH"), std::string::npos) << report;
    EXPECT_EQ(report.find("CALENDAR_MONTH_MONTH", group_by), std::string::npos) << report;
  }
}

// A report of measures at levels only reads its dimensions beside the levels' rows: a
// condition on another attribute of a dimension's object holds in its where.
TEST_F(LevelSelectTest, AFilterHoldsOnAReportOfMeasuresAtLevelsOnly) {
  for (const char* filter : {"products.id = 1", "products.name in ('Pen 1', 'Pen 2')"}) {
    SCOPED_TRACE(filter);
    TMDProcessor statement;
    statement.SetUniverse(&universe);
    statement.SetQueryText(std::string("select products.name, calendar.year.year, "
                                       "sum(orders.quantity){l:calendar.year.year} as yq where ") +
                           filter);
    std::string script;
    ASSERT_EQ(ErrorOf([&] { statement.GetSQL(script); }), "");
    const std::string report = script.substr(script.rfind("});") + 3);
    const size_t where = report.find(" where ");
    ASSERT_NE(where, std::string::npos) << report;
    const std::string column = std::string(filter).starts_with("products.id") ? ".ID = 1" : ".NAME in (";
    EXPECT_NE(report.find(column, where), std::string::npos) << report;
  }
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

// A table joined to its parent carries the tables it reaches itself inside its own join:
// an order whose customer is not joined keeps its row, the customer's own tables being
// joined only where there is a customer.
class JoinTree : public LevelSelectTest {
 protected:
  void SetUp() override {
    SetCustomerRelations("0-1");
    TMDCondition& city = universe.GetObjects().GetByAlias("customers").Conditions().AddCondition();
    city.SetAttribute("city");
    city.SetOperator(kCmpNotEqual);
    city.SetValue("'-'");
    model_test::AddCustomersDetailTable(universe, "NOTES", "1-1", {"note", "NOTE", 1});
  }
  std::string orders = Alias("orders$orders%ORDERS");
  std::string customers = Alias("customers$customers%CUSTOMERS");
  std::string notes = Alias("customers$customers%NOTES");
};

TEST_F(JoinTree, ATablesOwnJoinsAreNestedInsideItsJoin) {
  Dim("customers.note");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  EXPECT_NE(text.find(" from ORDERS " + orders + "\r\n left join (CUSTOMERS " + customers + " \r\n inner join NOTES " +
                      notes + "  on \r\n" + customers + ".ID=" + notes + ".CUSTOMER_ID) on \r\n(" + customers +
                      ".ID=" + orders + ".CUSTOMER_ID and " + customers + ".CITY<>'-')\r\n group by "),
            std::string::npos)
      << text;
}

// A relation from a nested table to one outside its parent's join is a condition of the
// join that sees both: its ancestor's.
TEST_F(JoinTree, AConditionWaitsForTheJoinThatSeesBothTables) {
  TMDOAttribute& noted = universe.GetObjects().GetByAlias("customers").GetAttributes().AddAttribute("", "noted", true);
  noted.TableName = "customers$customers%NOTES";
  noted.SetFieldName("CUSTOMER_ID");
  noted.SetDataType(3);
  model_test::Relate(universe, "orders$orders.customer", "customers$customers.noted").Cardinality = "N-1";
  Dim("customers.note");
  Fact("sum(orders.quantity)");
  const std::string text = Select();
  const size_t customers_at = text.find(" left join (CUSTOMERS " + customers + " \r\n inner join NOTES " + notes +
                                        "  on \r\n" + customers + ".ID=" + notes + ".CUSTOMER_ID) on \r\n(");
  ASSERT_NE(customers_at, std::string::npos) << text;
  const std::string conditions = text.substr(customers_at, text.find("\r\n group by ") - customers_at);
  EXPECT_NE(conditions.find(orders + ".CUSTOMER_ID=" + notes + ".CUSTOMER_ID"), std::string::npos) << text;
  EXPECT_NE(conditions.find(customers + ".ID=" + orders + ".CUSTOMER_ID"), std::string::npos) << text;
}

// The base objects are taken in order of what they are: the model's own objects before
// levels made for the query, levels made for single measures last; the order the members
// named them in otherwise.
TEST_F(LevelSelectTest, BaseObjectsAreTakenModelObjectsFirstThenLevels) {
  model_test::AddReturnsFact(universe);
  TMDO& orders = universe.GetObjects().GetByAlias("orders");
  TMDO& returns = universe.GetObjects().GetByAlias("returns");
  struct Case {
    uint8_t orders_level;  // 0 a model object, 1 a level, 2 a level of single measures
    uint8_t returns_level;
    const char* first;
  };
  for (const Case& c : {Case{0, 0, "returns"}, Case{0, 1, "orders"}, Case{1, 0, "returns"}, Case{2, 1, "returns"},
                        Case{1, 2, "orders"}}) {
    orders.IsQueryObject = c.orders_level != 0 ? 1 : 0;
    orders.QueryFlags[0] = c.orders_level == 2 ? 1 : 0;
    returns.IsQueryObject = c.returns_level != 0 ? 1 : 0;
    returns.QueryFlags[0] = c.returns_level == 2 ? 1 : 0;
    level.ClearMembers();
    Dim("customers.city.city");
    Fact("sum(returns.quantity)");
    Fact("sum(orders.quantity)");
    const std::string text = Select();
    ASSERT_EQ(level.BaseObjects.Count(), 2);
    EXPECT_EQ(level.BaseObjects.GetObject(0).Name(), c.first) << int{c.orders_level} << int{c.returns_level};
    // The union's first branch is the first object's.
    const std::string first_alias = Alias(std::string(c.first) + "$" + c.first + "%ORDERS");
    EXPECT_EQ(text.find(" from ORDERS "), text.find(" from ORDERS " + first_alias)) << text;
  }
  orders.IsQueryObject = 0;
  orders.QueryFlags[0] = 0;
  returns.IsQueryObject = 0;
  returns.QueryFlags[0] = 0;
}

// Facts joined in one select meet through the dimensions they share, even where a key is
// read from a fact's own column: no fact is left beside the other unjoined.
TEST_F(LevelSelectTest, JoinedFactsMeetThroughADimensionReadByItsKey) {
  model_test::AddReturnsFact(universe);
  level.SeparateObjects = 0;
  Dim("customers.customers.id");
  Fact("sum(orders.quantity)");
  Fact("sum(returns.quantity)");
  const std::string text = Select();
  const std::string orders = Alias("orders$orders%ORDERS");
  const std::string returns = Alias("returns$returns%ORDERS");
  EXPECT_EQ(text.find("on 1=1"), std::string::npos) << text;
  // The customers' table only carried the join: the facts meet by its key directly.
  EXPECT_NE(text.find(" join ORDERS " + returns + "  on \r\n" + orders + ".CUSTOMER_ID=" + returns + ".CUSTOMER_ID"),
            std::string::npos)
      << text;
  EXPECT_EQ(level.BaseObjects.GetObject(0).SuppressedDims.Exists("customers"), true);
}

// Totals made for the query that no relation joins to the report's dimension are read
// beside it: their branch of the union keeps the conditions on the dimension's rows.
TEST_F(LevelSelectTest, ABranchReadBesideADimensionKeepsTheConditions) {
  TMDO& totals = universe.AddObject("", "totals", "totals");
  totals.SetKind(kMDOFact);
  totals.IsQueryObject = 1;
  TTablesSchema& table = totals.GetTables().AddTable();
  table.SetName("ORDERS");
  table.QualifiedName = "totals$totals%ORDERS";
  TMDOAttribute& quantity = totals.GetAttributes().AddAttribute("", "quantity", true);
  quantity.TableName = table.QualifiedName;
  quantity.SetFieldName("QTY");
  quantity.SetDataType(3);
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  Fact("sum(totals.quantity)");
  level.SetConditionText("customers.city.city = 'Lisboa'");
  const std::string text = Select();
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  const std::string where = "\r\n where \r\n(" + customers + ".CITY = 'Lisboa')";
  const size_t first = text.find(where);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(where, first + 1), std::string::npos) << text;
  EXPECT_NE(text.find(" union all "), std::string::npos) << text;
  EXPECT_NE(text.find(" inner join CUSTOMERS " + customers + " on 1=1"), std::string::npos) << text;
}

// A relation that joins a column to a value (an attribute that reads no table) restricts
// the rows: it goes to the where, grouped as the model groups its relations.
TEST_F(LevelSelectTest, ARelationToAValueRestrictsTheRows) {
  TMDOAttribute& stocked = universe.GetObjects().GetByAlias("products").GetAttributes().AddAttribute("", "stocked", true);
  stocked.TableName = "";
  stocked.SetFieldName("1");
  stocked.SetDataType(3);
  // Whatever its cardinality says, a value repeats no row.
  model_test::Relate(universe, "orders$orders.quantity", "products$products.stocked").Cardinality = "1-N";
  const std::string orders = Alias("orders$orders%ORDERS");
  const std::string products = Alias("products$products%PRODUCTS");
  const std::string value = "(" + orders + ".QTY=1 )";
  struct Case {
    const char* condition;
    std::string where;
  };
  for (const Case& c :
       {Case{"", value}, Case{"products.name = 'Pen'", "(" + products + ".NAME = 'Pen') AND (" + value + ")"}}) {
    level.ClearMembers();
    level.SetConditionText(c.condition);
    Dim("products.name");
    TMDQueryMember& quantity = Fact("sum(orders.quantity)");
    const std::string text = Select();
    EXPECT_EQ(quantity.AggregateKind, AggregateKindOf(kAggSum));
    EXPECT_NE(text.find(" join PRODUCTS " + products + "  on \r\n" + orders + ".PRODUCT_ID=" + products +
                        ".ID\r\n where \r\n" + c.where + "\r\n group by "),
              std::string::npos)
        << text;
  }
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

// A condition of the where that compares an object's attribute with a value fails for a
// row of that object that is missing: an optional or many side of that object is joined
// as a plain one. "is" and a list with an OR say nothing of their objects.
struct ComparedObjectCase {
  const char* name;
  const char* cardinality;  // of the relations between orders and customers
  const char* condition;
  const char* join;  // how CUSTOMERS is joined
};

void PrintTo(const ComparedObjectCase& c, std::ostream* out) { *out << c.name; }

class ComparedObjectJoin : public LevelSelectTest, public testing::WithParamInterface<ComparedObjectCase> {};

TEST_P(ComparedObjectJoin, DecidesHowTheOtherTableIsJoined) {
  const ComparedObjectCase& c = GetParam();
  SetCustomerRelations(c.cardinality);
  Dim("customers.city.city");
  TMDQueryMember& quantity = Fact("sum(orders.quantity)");
  if (c.condition[0] != 0) level.SetConditionText(c.condition);
  const std::string text = Select();
  EXPECT_NE(text.find(std::string("\r\n ") + c.join + " join CUSTOMERS " + Alias("customers$customers%CUSTOMERS")),
            std::string::npos)
      << text;
  // Many customers to an order still count its quantity more than once.
  if (std::string(c.cardinality) == "1-N") {
    EXPECT_EQ(quantity.AggregateKind, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sample, ComparedObjectJoin,
    testing::Values(ComparedObjectCase{"OptionalOrdersUncompared", "0-1", "", "left"},
                    ComparedObjectCase{"OptionalOrdersCompared", "0-1", "orders.quantity > 5", "inner"},
                    ComparedObjectCase{"OptionalOrdersComparedWithIs", "0-1", "orders.quantity is null", "left"},
                    ComparedObjectCase{"OptionalOrdersComparedWithinAnOr", "0-1",
                                       "orders.quantity > 5 or customers.city.city = 'Faro'", "left"},
                    ComparedObjectCase{"OptionalOrdersComparedInAGroupBesideAnd", "0-1",
                                       "customers.city.city = 'Faro' and (orders.quantity > 5)", "inner"},
                    ComparedObjectCase{"ManyCustomersUncompared", "1-N", "", "left"},
                    ComparedObjectCase{"ManyCustomersCompared", "1-N", "customers.city.city = 'Lisboa'", "inner"},
                    ComparedObjectCase{"ManyCustomersComparedWithAnOrder", "1-N",
                                       "customers.customers.id = orders.customer", "inner"}),
    [](const auto& info) { return std::string(info.param.name); });

// The joins from the fact's own tables come first, then by the side kind of the model
// (1, 2, 0), "1-1" before others, then by the model's order of relations.
TEST_F(LevelSelectTest, JoinsFollowTheRelationsPriorityThenKindThenModelOrder) {
  // Two lookups of the products, each a table of its own reached from the products' table.
  TMDO& products = universe.GetObjects().GetByAlias("products");
  for (const char* name : {"ALPHA", "OMEGA"}) {
    TTablesSchema& table = products.GetTables().AddTable();
    table.SetName(name);
    table.QualifiedName = products.Key() + "%" + name;
    const std::string attribute_name = std::string(name) == "ALPHA" ? "alpha" : "omega";
    TMDOAttribute& attribute = products.GetAttributes().AddAttribute("", attribute_name, true);
    attribute.TableName = table.QualifiedName;
    attribute.SetFieldName("LABEL");
    attribute.SetDataType(1);
  }
  auto lookup = [&](const char* table, uint8_t side_kind, int32_t group) {
    TRelation& relation = products.GetTableRelations().AddTableRelation();
    relation.GetLeft().TableName = products.Key() + "%PRODUCTS";
    relation.GetLeft().FieldName = "ID";
    relation.GetRight().TableName = products.Key() + "%" + table;
    relation.GetRight().FieldName = "PRODUCT_ID";
    relation.Cardinality = "1-1";
    relation.SideKind = side_kind;
    relation.GroupId = group;
  };
  struct Order {
    uint8_t alpha_kind;
    int32_t alpha_group;
    uint8_t omega_kind;
    int32_t omega_group;
    const char* first;
  };
  for (const Order& order : {Order{2, 1, 2, 2, "ALPHA"}, Order{2, 2, 2, 1, "OMEGA"}, Order{0, 1, 2, 2, "OMEGA"},
                             Order{2, 1, 1, 2, "OMEGA"}, Order{1, 2, 0, 1, "ALPHA"}}) {
    products.GetTableRelations().Clear();
    lookup("ALPHA", order.alpha_kind, order.alpha_group);
    lookup("OMEGA", order.omega_kind, order.omega_group);
    level.ClearMembers();
    Dim("products.alpha");
    Dim("products.omega");
    Fact("sum(orders.quantity)");
    const std::string text = Select();
    const size_t products_at = JoinAt(text, "PRODUCTS");
    const size_t alpha_at = JoinAt(text, "ALPHA");
    const size_t omega_at = JoinAt(text, "OMEGA");
    ASSERT_NE(alpha_at, std::string::npos) << text;
    ASSERT_NE(omega_at, std::string::npos) << text;
    EXPECT_LT(products_at, std::min(alpha_at, omega_at)) << text;
    EXPECT_EQ(alpha_at < omega_at, std::string(order.first) == "ALPHA") << text;
  }
}

// A filter condition joins the attribute it names to the column of its value table that
// carries the attribute's SQL name: only the rows the table lists remain.
class FilterConditionJoin : public LevelSelectTest {
 protected:
  // An object over a table of chosen cities, its one column named as the city's member.
  void AddChosenCities() {
    TMDO& chosen = universe.AddObject("", "chosen", "chosen");
    chosen.SetKind(kMDOFact);
    TTablesSchema& table = chosen.GetTables().AddTable();
    table.SetName("CHOSEN");
    table.QualifiedName = "chosen$chosen%CHOSEN";
    const std::string column = TranslateToSqlName(level.GetSession(), "customers.city.city");
    TMDOAttribute& attribute = chosen.GetAttributes().AddAttribute("", column, true);
    attribute.TableName = table.QualifiedName;
    attribute.SetFieldName(column);
    attribute.SetDataType(1);
  }
  TMDCondition& Filter(const std::string& attribute, const std::string& value) {
    TMDCondition& condition = level.FilterConditions.AddCondition();
    condition.SetAttribute(attribute);
    condition.SetValue(value);
    return condition;
  }
};

TEST_F(FilterConditionJoin, JoinsTheValueTableByTheAttributesSqlName) {
  AddChosenCities();
  Dim("customers.customers.name");
  Fact("sum(orders.quantity)");
  Filter("customers.city.city", "chosen");
  const std::string text = Select();
  const std::string customers = Alias("customers$customers%CUSTOMERS");
  const std::string chosen = Alias("chosen$chosen%CHOSEN");
  EXPECT_NE(text.find("\r\n inner join CHOSEN " + chosen + "  on \r\n" + customers + ".CITY=" + chosen +
                      ".CUSTOMERS_CITY_CITY"),
            std::string::npos)
      << text;
  EXPECT_LT(JoinAt(text, "CUSTOMERS"), JoinAt(text, "CHOSEN")) << text;
  EXPECT_NE(level.Tables.FindByName("chosen$chosen%CHOSEN"), nullptr);
}

TEST_F(FilterConditionJoin, RefusesWhatCannotBeJoined) {
  AddChosenCities();
  struct Refusal {
    const char* attribute;
    const char* value;
    const char* error;
  };
  for (const Refusal& refusal :
       {Refusal{"products.name", "chosen", "Could not find object products"},
        Refusal{"orders.day", "chosen", "Can not create filter on a expression attribute"},
        Refusal{"customers.city.city", "nowhere", "Table nowhere not found"},
        Refusal{"customers.customers.name", "chosen",
                "Attribute chosen$chosen.CUSTOMERS_CUSTOMERS_NAME not found in relation"}}) {
    level.ClearMembers();
    level.FilterConditions.Clear();
    Dim("customers.city.city");
    Fact("sum(orders.quantity)");
    Filter(refusal.attribute, refusal.value);
    EXPECT_EQ(ErrorOf([&] { Select(); }), refusal.error) << refusal.attribute;
  }
}

// The main level takes the query's filter conditions.
TEST_F(FilterConditionJoin, TheMainLevelTakesTheQuerysFilters) {
  AddChosenCities();
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  Filter("customers.city.city", "chosen");
  std::string script;
  const std::string error = ErrorOf([&] { query.GetSQL(script); });
  ASSERT_EQ(error, "");
  EXPECT_NE(JoinAt(script, "CHOSEN"), std::string::npos) << script;
}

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

// A query generated again after its conditions changed writes what a query given those
// conditions from the start writes: a measure made for the last conditions alone leaves
// no column or having behind, and one the new conditions name again is made once.
struct RegenerationCase {
  const char* name;
  const char* first_conditions;
  const char* then_conditions;
};

class ConditionsChangedBetweenGenerations : public LevelSelectTest,
                                            public testing::WithParamInterface<RegenerationCase> {};

TEST_P(ConditionsChangedBetweenGenerations, GiveTheScriptOfAFreshQuery) {
  const RegenerationCase& c = GetParam();
  const std::string members = "select products.name, count(orders.id)";
  const auto statement = [&](const std::string& conditions) {
    return conditions.empty() ? members : members + " where " + conditions;
  };
  const auto script_of = [](TMDProcessor& processor) {
    std::string script;
    const std::string error = ErrorOf([&] { processor.GetSQL(script); });
    return error.empty() ? script : "error: " + error;
  };
  TMDProcessor reused;
  reused.SetUniverse(&universe);
  reused.SetQueryText(statement(c.first_conditions));
  TMDProcessor first;
  first.SetUniverse(&universe);
  first.SetQueryText(statement(c.first_conditions));
  const std::string first_script = script_of(first);
  ASSERT_FALSE(first_script.starts_with("error: ")) << first_script;
  ASSERT_EQ(script_of(reused), first_script);

  reused.SetConditionText(c.then_conditions);
  TMDProcessor fresh;
  fresh.SetUniverse(&universe);
  fresh.SetQueryText(statement(c.then_conditions));
  const std::string expected = script_of(fresh);
  ASSERT_FALSE(expected.starts_with("error: ")) << expected;
  EXPECT_EQ(script_of(reused), expected);
  // A third generation, after a preparation, gives it again.
  std::string prepared;
  reused.Prepare(prepared);
  EXPECT_EQ(prepared, expected);
  reused.Unprepare();
  EXPECT_EQ(script_of(reused), expected);
  EXPECT_EQ(reused.GetFactCount(), fresh.GetFactCount());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConditionsChangedBetweenGenerations,
    testing::Values(
        RegenerationCase{"ConditionOnAHiddenMeasureRemoved", "sum(orders.quantity) > 620", ""},
        RegenerationCase{"HiddenMeasureComparedWithAnotherBound", "sum(orders.quantity) > 620",
                         "sum(orders.quantity) > 700"},
        RegenerationCase{"HiddenMeasureReplacedByAnother", "sum(orders.quantity) > 620", "max(orders.quantity) > 5"},
        RegenerationCase{"ConditionOnAShownMeasureBesideAHiddenOne",
                         "count(orders.id) > 3 and sum(orders.quantity) > 620", "count(orders.id) > 3"},
        RegenerationCase{"HiddenGroupingMeasureRemoved",
                         "sum(orders.quantity){l:~,>orders.created} > 5", "orders.quantity > 3"},
        RegenerationCase{"ConditionOnAHiddenMeasureAdded", "", "sum(orders.quantity) > 620"}),
    [](const testing::TestParamInfo<RegenerationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel
