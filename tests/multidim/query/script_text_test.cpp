// The script of a select over the sample's universe (sample/mdmeta): the levels the
// planner makes for measures at other levels, their names, the members placed in them,
// the order of the statements and the wrappers around each level's select. The select of
// one level is written here by a stand-in that names the level and its members, so the
// tests see what the script writer put around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/model_fixture.h"
#include "multidim/model/relation.h"
#include "multidim/model/tables_schema.h"
#include "multidim/model/universe.h"
#include "multidim/query/customers_detail_table.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/session.h"
#include "multidim/query/sql_name.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::script_text_test {
namespace {

using model_test::ErrorOf;

const std::string kSampleFolder = std::string(QEL_SAMPLE_MDMETA) + "/";

// What the stand-in select writer saw, shared by every processor of one query.
struct TSelectLog {
  std::vector<std::string> levels;
  // Tables each level reads (the writer fills the level's tables list).
  int32_t tables_per_level = 2;
  // A temporary table every level reads, when set.
  std::string shared_temporary;
  // The method that fills that table, when set.
  std::string filling_method;
  // Raise when the level of that name is written.
  std::string fail_on;
  // "level: expression" of every fact member each written select holds.
  std::vector<std::string> facts;
  // The relations the run registered for its levels, as the main select saw them:
  // "left key.attribute-right key.attribute cardinality carried value".
  std::vector<std::string> level_relations;
};

// A processor whose levels' selects are "select:NAME A,B from T0,T1": the level's name,
// the SQL names of its members in the order of its columns, and the tables it reads. It binds
// every dimension member to the attribute its expression names, as the real writer does.
class TTextProcessor : public TMDProcessor {
 public:
  explicit TTextProcessor(std::shared_ptr<TSelectLog> log) : log_(std::move(log)) {}

  std::unique_ptr<TMDProcessor> NewProcessor() const override { return std::make_unique<TTextProcessor>(log_); }
  // Conditions are written by the condition writer, not under test here.
  void PrepareConditions() override {}

  void BuildSelect(TMDProcessor& level, std::string& text) override {
    const std::string name = level.GetQueryName("");
    if (!log_->fail_on.empty() && name == log_->fail_on) throw Exception("select of " + name + " failed");
    log_->levels.push_back(name);
    if (name == "MAIN") {
      log_->level_relations.clear();
      TMDORelationsList& relations = Universe()->Relations();
      for (int32_t i = 0; i < relations.Count(); ++i) {
        TMDORelation& relation = relations.GetItem(i);
        if (relation.Temporary == 0) continue;
        log_->level_relations.push_back(relation.Left().MDOKey + "." + relation.Left().AttributeName + "-" +
                                        relation.Right().MDOKey + "." + relation.Right().AttributeName + " " +
                                        relation.Cardinality + " " + std::to_string(relation.CarriedValue));
      }
    }
    std::string items;
    for (TMDQueryMember* listed : level.MembersInColumnOrder()) {
      TMDQueryMember& member = *listed;
      items += (items.empty() ? "" : ",") + member.Name;
      if (member.IsFact() != 0) log_->facts.push_back(name + ": " + member.Expression);
      // The objects the facts read are the level's base objects, as the real writer finds.
      if (member.IsFact() != 0 && !member.MDOAlias.empty() && Universe()->GetObjects().Find(member.MDOAlias))
        level.BaseObjects.GetOrAdd(member.MDOAlias);
      if (member.IsFact() == 0 && member.BoundAttribute() == nullptr) Bind(member);
    }
    if (level.Tables.Count() == 0) {
      for (int32_t i = 0; i < log_->tables_per_level; ++i) level.Tables.AddTable().SetName("T" + std::to_string(i));
      if (!log_->shared_temporary.empty()) {
        TTablesSchema& table = level.Tables.AddTable();
        table.SetName("cache");
        table.TemporaryName = log_->shared_temporary;
        table.AddField("CODE", 3, 0);
        table.SourceText = "CODES";
        table.MethodName = log_->filling_method;
      }
    }
    std::string tables;
    for (const auto& table : level.Tables) tables += (tables.empty() ? "" : ",") + table->Name();
    text = "select" + level.GetQueryName(":") + " " + items + " from " + tables;
  }

 private:
  void Bind(TMDQueryMember& member) {
    if (TMDOAttribute* attribute = Universe()->FindAttribute(member.Expression, false); attribute != nullptr) {
      member.SetBoundAttribute(attribute);
      member.SetBoundMDO(&attribute->GetMDO());
    }
  }

  std::shared_ptr<TSelectLog> log_;
};

class ScriptTextTest : public testing::Test {
 protected:
  ScriptTextTest() {
    CacheClear();
    UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(kSampleFolder));
    universe.LoadFromFile("sample.mdu");
    query.SetUniverse(&universe);
    query.EmitComments = 1;
  }
  ~ScriptTextTest() override { CacheClear(); }

  std::string Dim(const std::string& text) {
    TMDQueryMember& member = query.AddDim();
    member.SetExpression(text);
    return member.Name;
  }
  std::string Fact(const std::string& text) {
    TMDQueryMember& member = query.AddFact();
    member.SetExpression(text);
    return member.Name;
  }
  std::string Script() {
    std::string text;
    query.GetSQL(text);
    return text;
  }
  int32_t QueryObjects() {
    int32_t count = 0;
    for (const auto& mdo : universe.GetObjects()) count += mdo->IsQueryObject;
    return count;
  }

  TMDUniverse universe;
  std::shared_ptr<TSelectLog> log = std::make_shared<TSelectLog>();
  TTextProcessor query{log};
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ScriptTextTest, MeasuresAtTheReportLevelGiveOnlyTheMainSelect) {
  const std::string city = Dim("customers.city.city");
  const std::string quantity = Fact("sum(orders.quantity)");
  EXPECT_EQ(Script(), "//MAIN \r\nselect:MAIN " + city + "," + quantity + " from T0,T1;\r\n\r\n");
  // Once to learn the tables the level reads, once for the script.
  EXPECT_EQ(log->levels, std::vector<std::string>({"MAIN", "MAIN"}));
  EXPECT_EQ(universe.GetSession().RunCount(), 0);
  EXPECT_EQ(query.GetSession().RunCount(), 0);
  EXPECT_EQ(QueryObjects(), 0);
}

TEST_F(ScriptTextTest, WithoutCommentsTheScriptIsTheSelectAndItsEnd) {
  query.EmitComments = 0;
  const std::string city = Dim("customers.city.city");
  const std::string quantity = Fact("sum(orders.quantity)");
  EXPECT_EQ(Script(), "select:MAIN " + city + "," + quantity + " from T0,T1;\r\n\r\n");
}

// The plain measure goes to the report level and one level below it; the measure of the
// city level to a level of its own holding only the city: levels deeper down come first,
// each level once, the main select last.
TEST_F(ScriptTextTest, MeasuresAtOtherLevelsAreWrittenDeepestFirst) {
  Dim("customers.customers.name");
  const std::string city = Dim("customers.city.city");
  const std::string quantity = Fact("sum(orders.quantity)");
  const std::string at_city = Fact("sum(orders.quantity){l:customers.city.city}");
  const std::string script = Script();
  const size_t deepest = script.find("//QUERY query_2\r\n#set(query_2,${#createtable(");
  ASSERT_NE(deepest, std::string::npos) << script;
  EXPECT_NE(script.find("#noerror() create index idx_#replace(query_2) on #replace(query_2)("), std::string::npos)
      << script;
  EXPECT_NE(script.find("#private() insert into #replace(query_2) ("), std::string::npos) << script;
  const size_t city_level = script.find("select:query_3 " + city + "," + at_city + " from");
  const size_t report_level = script.find("//QUERY query_1\r\n");
  const size_t main = script.find("//MAIN \r\nselect:MAIN ");
  ASSERT_NE(city_level, std::string::npos) << script;
  ASSERT_NE(report_level, std::string::npos) << script;
  ASSERT_NE(main, std::string::npos) << script;
  EXPECT_LT(deepest, city_level);
  EXPECT_LT(deepest, report_level);
  EXPECT_LT(report_level, main);
  EXPECT_LT(city_level, main);
  for (const char* level : {"query_1", "query_2", "query_3"})
    EXPECT_EQ(Count(script, std::string("//QUERY ") + level + "\r\n"), 1u) << level << "\n" << script;
  EXPECT_NE(script.find(at_city, main), std::string::npos) << script;
  EXPECT_NE(script.find(quantity, main), std::string::npos) << script;
  EXPECT_TRUE(script.ends_with(" from T0,T1;\r\n\r\n")) << script;
  EXPECT_EQ(QueryObjects(), 0) << "the levels' model objects go with the run";
  EXPECT_EQ(query.GetSession().RunCount(), 0);
}

// The "+" entries of a level's measures decide which conditions its select can evaluate:
// two measures at the same dimensions share a level only when they name the same ones.
TEST_F(ScriptTextTest, MeasuresAtTheSameDimensionsShareALevelOnlyWithTheSameIncludedEntries) {
  Dim("customers.city.city");
  Dim("products.name");
  Fact("sum(orders.quantity){l:products.name}");
  Fact("count(orders.id){l:products.name}");
  Fact("max(orders.quantity){l:~, -customers}");
  const std::string script = Script();
  std::vector<std::string> facts = log->facts;
  auto level_of = [&](const std::string& expression) {
    for (const std::string& fact : facts)
      if (fact.ends_with(": " + expression) && !fact.starts_with("MAIN")) return fact.substr(0, fact.find(':'));
    return std::string();
  };
  const std::string summed = level_of("sum(orders.quantity)");
  ASSERT_FALSE(summed.empty()) << script;
  EXPECT_EQ(level_of("count(orders.id)"), summed) << script;
  const std::string highest = level_of("max(orders.quantity)");
  ASSERT_FALSE(highest.empty()) << script;
  EXPECT_NE(highest, summed) << script;
}

// A grouping entry (">") makes a filter level, written before the measure's level, that
// takes the entry's extreme at the measure's dimensions and at the query's dimensions on the
// entry's object; the measure's level counts the filter's rows it meets.
TEST_F(ScriptTextTest, AGroupingEntryMakesAFilterLevelOfTheExtreme) {
  Dim("calendar.dates.day");
  const std::string month = Dim("calendar.month.month");
  const std::string measure = Fact("sum(orders.quantity){l:calendar.year.year, >calendar.dates.day}");
  const std::string script = Script();
  const size_t filter = script.find("select:flt_query_");
  ASSERT_NE(filter, std::string::npos) << script;
  const std::string filter_select = script.substr(filter, script.find(" from ", filter) - filter);
  const std::string filter_name = filter_select.substr(7, filter_select.find(' ') - 7);
  EXPECT_TRUE(filter_name.ends_with("_" + measure)) << filter_name;
  for (const std::string& dimension : {TranslateToSqlName(query.GetSession(), "calendar.year.year"), month})
    EXPECT_NE(filter_select.find(dimension), std::string::npos) << dimension << " in " << filter_select;
  EXPECT_NE(std::find(log->facts.begin(), log->facts.end(), filter_name + ": max(calendar.dates.day)"),
            log->facts.end())
      << testing::PrintToString(log->facts);
  const size_t measure_level = script.find("select:query_", filter);
  ASSERT_NE(measure_level, std::string::npos) << script;
  bool counted = false;
  for (const std::string& fact : log->facts)
    counted = counted || (fact.starts_with("query_") && fact.find(": count(" + filter_name + ".") != std::string::npos);
  EXPECT_TRUE(counted) << testing::PrintToString(log->facts);
  EXPECT_EQ(QueryObjects(), 0);
}

// Sales of the customers and branches of the customers: the sales reach the branches only
// through the customers they share. A measure of the sales that leaves the customers out
// has no way left to the branches and leaves them out too; a measure that keeps the
// customers keeps the branches.
TEST_F(ScriptTextTest, AMeasureLeavesOutDimensionsReachedOnlyThroughObjectsItLeavesOut) {
  auto add_object = [&](const std::string& name, uint8_t kind, const std::string& table_name,
                        const std::vector<std::pair<std::string, uint8_t>>& columns) {
    TMDO& object = universe.AddObject("", name, name);
    object.SetKind(kind);
    TTablesSchema& table = object.GetTables().AddTable();
    table.SetName(table_name);
    table.QualifiedName = object.Key() + "%" + table_name;
    for (const auto& [column, type] : columns) {
      TMDOAttribute& attribute = object.GetAttributes().AddAttribute("", column, true);
      attribute.TableName = table.QualifiedName;
      attribute.SetFieldName(column);
      attribute.SetDataType(type);
    }
  };
  add_object("sales", kMDOFact, "SALES", {{"client", 3}, {"value", 3}});
  add_object("branches", kMDODimension, "BRANCHES", {{"client", 3}, {"name", 1}});
  model_test::Relate(universe, "sales$sales.client", "customers$customers.customers.id");
  model_test::Relate(universe, "branches$branches.client", "customers$customers.customers.id");
  auto excludes = [](TMDQueryMember& member, const std::string& object) {
    for (const auto& entry : member.Levels)
      if (entry->Sign != 0 && entry->LevelName == object) return true;
    return false;
  };
  for (const bool customers_left_out : {true, false}) {
    SCOPED_TRACE(customers_left_out ? "without the customers" : "with the customers");
    TTextProcessor query(log);
    query.SetUniverse(&universe);
    query.AddDim().SetExpression("branches.name");
    TMDQueryMember& measure = query.AddFact();
    measure.SetExpression(customers_left_out ? "sum(sales.value){l:~, -customers}" : "sum(sales.value)");
    std::string script;
    ErrorOf([&] { query.GetSQL(script); });
    EXPECT_EQ(excludes(measure, "branches"), customers_left_out);
  }
}

// A measure at a dimension that no relation joins to the report's (the calendar's year
// beside the customers' cities: only the orders join them) has no one value for a row of
// the report, which would read it beside every row: it is refused by name. Without
// dimensions in the report, the level's rows are the answer.
TEST_F(ScriptTextTest, AMeasureAtADimensionTheReportCannotJoinIsRefused) {
  for (const char* measure : {"sum(orders.quantity){l:calendar.year.year}",
                              "sum(orders.quantity){l:customers.city.city, calendar.year.year}",
                              "count(orders.id){l:+products.name}", "sum(orders.quantity){l:_top} + "
                                                                    "sum(orders.quantity){l:products.name}"}) {
    SCOPED_TRACE(measure);
    TTextProcessor query(log);
    query.SetUniverse(&universe);
    query.AddDim().SetExpression("customers.city.city");
    query.AddFact().SetExpression(measure);
    std::string script;
    const std::string error = ErrorOf([&] { query.GetSQL(script); });
    EXPECT_TRUE(error.starts_with("The measure ")) << error;
    EXPECT_NE(error.find(", which no relation joins to the report's dimensions: it has no one value for a row of "
                         "the report"),
              std::string::npos)
        << error;
    EXPECT_EQ(query.GetSession().RunCount(), 0);
    EXPECT_EQ(QueryObjects(), 0);
  }
  // The same measures beside the customers' names, at the city, are read by the city.
  Dim("customers.customers.name");
  Fact("sum(orders.quantity){l:customers.city.city}");
  EXPECT_EQ(ErrorOf([&] { Script(); }), "");
  TTextProcessor totals(log);
  totals.SetUniverse(&universe);
  totals.AddFact().SetExpression("sum(orders.quantity){l:calendar.year.year}");
  std::string script;
  EXPECT_EQ(ErrorOf([&] { totals.GetSQL(script); }), "");
}

// A measure at a finer level of an object the report groups by, a level that is not the
// object's own rows (the months beside the report's years), has several values on a row of
// the report: it is refused by name. A coarser level, the object's main level (the
// customers beside their cities, added up), or an aggregate around the finer one that says
// how its values add up, is answered.
TEST_F(ScriptTextTest, AMeasureAtAFinerLevelThanTheReportsIsRefused) {
  const struct {
    const char* dimension;
    const char* measure;
    const char* error;  // empty: answered
  } cases[] = {
      {"calendar.year.year", "sum(orders.quantity){l:calendar.month.month}",
       "The measure sum(orders.quantity){l:calendar.month.month} is computed at calendar.month.month, finer than "
       "the report's calendar.year.year: it has several values on a row of the report; an aggregate around it says "
       "how they add up"},
      {"calendar.year.year", "sum(orders.quantity){l:calendar.month.month} + count(orders.id)",
       "The measure sum(orders.quantity){l:calendar.month.month} is computed at calendar.month.month, finer than "
       "the report's calendar.year.year: it has several values on a row of the report; an aggregate around it says "
       "how they add up"},
      {"calendar.month.month", "sum(orders.quantity){l:calendar.year.year}", ""},
      {"customers.city.city", "sum(orders.quantity){l:customers.customers.id}", ""},
      {"calendar.year.year", "sum(sum(orders.quantity){l:calendar.month.month})", ""},
      {"customers.city.city", "avg(sum(orders.quantity){l:customers.customers.id})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.measure);
    TTextProcessor query(log);
    query.SetUniverse(&universe);
    query.AddDim().SetExpression(c.dimension);
    query.AddFact().SetExpression(c.measure);
    std::string script;
    EXPECT_EQ(ErrorOf([&] { query.GetSQL(script); }), c.error);
    EXPECT_EQ(query.GetSession().RunCount(), 0);
    EXPECT_EQ(QueryObjects(), 0);
  }
}

// An entry on an object that the measure's dimensions reach only through the fact (the
// calendar, which only the orders join to the customers): its extreme is taken over the
// fact's rows. A level of the filter level's dimensions and the entry, read through the
// fact, is written before the filter level, which takes the extreme of its column.
TEST_F(ScriptTextTest, AGroupingEntryBesideTheFactIsTakenOverTheFactsRows) {
  Dim("customers.customers.name");
  Dim("calendar.month.month");
  const std::string measure = Fact("sum(orders.quantity){l:customers.city.city, >calendar.dates.day}");
  const std::string script = Script();
  const size_t filter = script.find("select:flt_query_");
  ASSERT_NE(filter, std::string::npos) << script;
  const std::string rows_name = script.substr(filter + 7, script.find(' ', filter) - filter - 7);
  ASSERT_TRUE(rows_name.ends_with("_" + measure + "_rows")) << script;
  const std::string filter_name = rows_name.substr(0, rows_name.size() - 5);
  const size_t extreme = script.find("select:" + filter_name + " ");
  ASSERT_NE(extreme, std::string::npos) << script;
  EXPECT_LT(filter, extreme);
  const std::string rows_select = script.substr(filter, script.find(" from ", filter) - filter);
  for (const std::string& dimension : {std::string("CUSTOMERS_CITY_CITY"), std::string("CALENDAR_MONTH_MONTH"),
                                       std::string("CALENDAR_DATES_DAY")})
    EXPECT_NE(rows_select.find(dimension), std::string::npos) << dimension << " in " << rows_select;
  const auto logged = [&](const std::string& fact) {
    return std::find(log->facts.begin(), log->facts.end(), fact) != log->facts.end();
  };
  EXPECT_TRUE(logged(rows_name + ": count(orders.id)")) << testing::PrintToString(log->facts);
  EXPECT_TRUE(logged(filter_name + ": max(" + rows_name + ".CALENDAR_DATES_DAY)")) << testing::PrintToString(log->facts);
  EXPECT_FALSE(logged(filter_name + ": max(calendar.dates.day)")) << testing::PrintToString(log->facts);
  EXPECT_EQ(query.GetSession().RunCount(), 0);
  EXPECT_EQ(QueryObjects(), 0);
}

// The extreme of a grouping entry narrows the rows one aggregate reads: a nested aggregate
// has no such rows of its own, and its grouping entries are refused.
TEST_F(ScriptTextTest, AGroupingEntryOfANestedAggregateIsRefused) {
  Dim("products.name");
  Fact("max(sum(orders.quantity){l:calendar.month.month}){l:~,>orders.created}");
  EXPECT_EQ(ErrorOf([&] { Script(); }), "Can not create a Grouping Measure in nested expressions");
  EXPECT_EQ(query.GetSession().RunCount(), 0);
  EXPECT_EQ(QueryObjects(), 0);
}

// The filter level narrows every row of the level that joins it: a grouping measure is
// computed in a level of its own, beside the report's other measures, and the count that
// joins the filter level is no column of it.
TEST_F(ScriptTextTest, AGroupingMeasureGetsALevelNoOtherMeasureShares) {
  Dim("products.name");
  const std::string total = Fact("sum(orders.quantity)");
  const std::string also = Fact("count(orders.id)");
  const std::string last = Fact("sum(orders.quantity){l:~,>orders.created}");
  const std::string script = Script();
  const size_t set = script.find("#set(flt_");
  ASSERT_NE(set, std::string::npos) << script;
  const std::string filter = script.substr(set + 5, script.find(',', set) - set - 5);
  std::string grouping_level;
  for (const std::string& fact : log->facts)
    if (fact.find(": count(" + filter + ".") != std::string::npos) grouping_level = fact.substr(0, fact.find(':'));
  ASSERT_FALSE(grouping_level.empty()) << testing::PrintToString(log->facts);
  // The stand-in logs every select the run writes, some more than once.
  std::set<std::string> measures;
  for (const std::string& fact : log->facts)
    if (fact.starts_with(grouping_level + ": ") && fact.find(": count(" + filter) == std::string::npos)
      measures.insert(fact.substr(grouping_level.size() + 2));
  EXPECT_EQ(measures, std::set<std::string>{"sum(orders.quantity)"}) << testing::PrintToString(log->facts);
  // The filter level is written before the level it narrows, whose table holds no count.
  const size_t level_set = script.find("#set(" + grouping_level + ",");
  ASSERT_NE(level_set, std::string::npos) << script;
  EXPECT_LT(set, level_set);
  const std::string columns = script.substr(level_set, script.find(")})", level_set) - level_set);
  EXPECT_EQ(Count(columns, ","), 2) << columns;
  EXPECT_NE(columns.find(last + " int"), std::string::npos) << columns;
  EXPECT_EQ(columns.find("COUNT"), std::string::npos) << columns;
  // The other measures share a level of their own, which the report reads beside it.
  for (const std::string& name : {total, also, last})
    EXPECT_NE(script.substr(script.find("select:MAIN")).find(name), std::string::npos) << name;
  bool total_apart = false;
  for (const std::string& fact : log->facts)
    total_apart = total_apart || (fact.starts_with("query_") && !fact.starts_with(grouping_level + ":") &&
                                  fact.ends_with(": count(orders.id)"));
  EXPECT_TRUE(total_apart) << testing::PrintToString(log->facts);
  // The extreme meets the attribute it was taken of, one row for one.
  bool related = false;
  for (const std::string& relation : log->level_relations)
    related = related || relation == filter + "$" + filter + ".MAX_ORDERS_CREATED_-orders$orders.created 1-1 0";
  EXPECT_TRUE(related) << testing::PrintToString(log->level_relations);
  EXPECT_EQ(QueryObjects(), 0);
}

// A level is joined by its dimension columns to the objects they read: one row of the
// level for one of the object unless the way from the level's facts to that object may
// miss it (an optional side), when the level joins as many, after the other joins.
struct LevelRelationCase {
  const char* name;
  const char* customer_cardinality;  // of the orders' relation to the customers
  const char* expected;
};

class LevelRelations : public ScriptTextTest, public testing::WithParamInterface<LevelRelationCase> {};

TEST_P(LevelRelations, JoinTheLevelToTheObjectsOfItsDimensions) {
  const LevelRelationCase& c = GetParam();
  TMDORelationsList& relations = universe.Relations();
  for (int32_t i = 0; i < relations.Count(); ++i)
    if (relations.GetItem(i).Left().AttributeName == "customer") relations.GetItem(i).Cardinality = c.customer_cardinality;
  Dim("customers.customers.name");
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  Fact("sum(orders.quantity){l:customers.city.city}");
  Script();
  bool found = false;
  for (const std::string& relation : log->level_relations)
    if (relation.ends_with("customers$customers.city.city " + std::string(c.expected))) found = true;
  EXPECT_TRUE(found) << testing::PrintToString(log->level_relations);
  // The run takes its relations with it.
  for (int32_t i = 0; i < relations.Count(); ++i) EXPECT_EQ(relations.GetItem(i).Temporary, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LevelRelations,
                         testing::Values(LevelRelationCase{"EveryOrderHasItsCustomer", "N-1", "1-1 0"},
                                         LevelRelationCase{"AnOrderMayLackItsCustomer", "N-0", "1-N -300"}),
                         [](const testing::TestParamInfo<LevelRelationCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ScriptTextTest, MeasuresOfTheSameLevelShareItAndAnotherSetGetsTheNext) {
  Dim("customers.customers.name");
  Dim("customers.city.city");
  Fact("sum(orders.quantity){l:customers.city.city}");
  Fact("count(orders.quantity){l:customers.city.city}");
  Fact("sum(orders.quantity){l:_top}");
  const std::string script = Script();
  EXPECT_EQ(Count(script, "//QUERY query_1\r\n"), 1u) << script;
  EXPECT_EQ(Count(script, "//QUERY query_2\r\n"), 1u) << script;
  EXPECT_EQ(Count(script, "//QUERY query_3"), 0u) << script;
}

// The aggregate of a nested measure is computed in a level of the report's dimensions
// over its operand, which a level one deeper computes for each row of the report and
// each value of the operand's own entries; the nested measure never reads itself.
struct NestedCase {
  const char* name;
  const char* report;
  const char* measure;
  std::vector<const char*> operand_level;  // the dimensions of the operand's level
};

class NestedAggregates : public ScriptTextTest, public testing::WithParamInterface<NestedCase> {};

TEST_P(NestedAggregates, ReadTheirOperandFromALevelOneDeeper) {
  const NestedCase& c = GetParam();
  const std::string report = Dim(c.report);
  TMDQueryMember& nested = query.AddFact();
  nested.SetExpression(c.measure);
  const std::string operand = static_cast<TMDQueryMember&>(nested.SubMembers.GetItem(0)).Name;
  const std::string script = Script();
  const size_t operand_level = script.find("//QUERY query_2\r\n");
  const size_t nested_level = script.find("//QUERY query_1\r\n");
  ASSERT_NE(operand_level, std::string::npos) << script;
  ASSERT_NE(nested_level, std::string::npos) << script;
  EXPECT_LT(operand_level, nested_level) << script;
  EXPECT_EQ(Count(script, "//QUERY query_"), 2u) << script;
  const std::string operand_select = script.substr(operand_level, nested_level - operand_level);
  for (const char* dimension : c.operand_level)
    EXPECT_NE(operand_select.find(TranslateToSqlName(query.GetSession(), dimension)), std::string::npos)
        << dimension << "\n" << script;
  EXPECT_NE(operand_select.find(operand), std::string::npos) << script;
  EXPECT_NE(script.find("select:query_1 " + report + ",", nested_level), std::string::npos) << script;
  EXPECT_EQ(QueryObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NestedAggregates,
    testing::Values(
        // The customer's own key already gives the city: the level keeps the key alone.
        NestedCase{"AverageOfCustomerTotals", "customers.city.city",
                   "avg(sum(orders.quantity){l:customers.customers.id})", {"customers.customers.id"}},
        NestedCase{"BestCityOfEachProduct", "products.name", "max(sum(orders.quantity){l:customers.city.city})",
                   {"products.name", "customers.city.city"}}),
    [](const testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

// Operands without entries of their own, of objects that reach the same dimensions by one
// relation each, are computed at those dimensions (the orders': customer, product, and the
// calendar, by its level's key, through the relation the orders' outrigger declares, made
// or not); each level that groups the operands' rows keeps them all, and only the outer
// aggregate goes back to the report's rows.
TEST_F(ScriptTextTest, NestedOperandsAreComputedAtTheDimensionsTheirObjectsShare) {
  // Each level reads one table, as the orders' levels do.
  log->tables_per_level = 1;
  const std::string report = Dim("products.name");
  TMDQueryMember& nested = query.AddFact();
  nested.SetExpression("max(sum(orders.quantity) + count(orders.id))");
  TMDQueryMember& inner = nested;
  ASSERT_EQ(inner.SubMembers.Count(), 2);
  const std::string script = Script();
  const std::vector<std::string> shared = {"customers.customers.id", "products.id", "calendar.dates.day"};
  for (int32_t i = 0; i < inner.SubMembers.Count(); ++i) {
    auto& operand = static_cast<TMDQueryMember&>(inner.SubMembers.GetItem(i));
    std::vector<std::string> entries;
    for (const auto& entry : operand.Levels) entries.push_back(entry->LevelName);
    EXPECT_EQ(entries, std::vector<std::string>({"customers$customers.customers.id", "products$products.id",
                                                 "calendar$calendar.dates.order"}))
        << operand.Expression;
  }
  // Every level but the outermost one keeps the shared dimensions.
  std::vector<std::string> levels;
  for (size_t at = script.find("select:query_"); at != std::string::npos; at = script.find("select:query_", at + 1)) {
    const size_t end = script.find(" from ", at);
    levels.push_back(script.substr(at, end - at));
  }
  ASSERT_EQ(levels.size(), 3u) << script;
  for (size_t i = 0; i < levels.size(); ++i) {
    const bool outermost = levels[i].starts_with("select:query_1 ");
    for (const std::string& name : shared)
      EXPECT_EQ(levels[i].find(TranslateToSqlName(query.GetSession(), name)) != std::string::npos, !outermost)
          << name << " in " << levels[i];
  }
  EXPECT_NE(script.find("select:MAIN " + report + ","), std::string::npos) << script;
  // A second generation adds no entry twice.
  Script();
  EXPECT_EQ(static_cast<TMDQueryMember&>(inner.SubMembers.GetItem(0)).Levels.Count(), 3);
}

TEST_F(ScriptTextTest, ALevelOverOneTableWithOnlyTildeMeasuresIsAView) {
  log->tables_per_level = 1;
  Dim("customers.customers.name");
  Dim("customers.city.city");
  Fact("sum(orders.quantity){l:customers.city.city, ~}");
  const std::string script = Script();
  EXPECT_NE(script.find("#private() #set(query_1,{#view(select:query_1 "), std::string::npos) << script;
  EXPECT_EQ(script.find("#createtable"), std::string::npos) << script;
}

TEST_F(ScriptTextTest, ATemporaryTableSharedByLevelsIsWrittenOncePerRun) {
  log->shared_temporary = "codes_tmp";
  Dim("customers.customers.name");
  Dim("customers.city.city");
  Fact("sum(orders.quantity){l:customers.city.city}");
  const std::string script = Script();
  EXPECT_EQ(Count(script, "#private() #set(codes_tmp,${#createtable(CODE int)})\r\n"
                          "insert into #replace(codes_tmp)(CODE) select CODE from CODES;\r\n\r\n"),
            1u)
      << script;
  // A new run writes it again.
  EXPECT_EQ(Count(Script(), "#set(codes_tmp,"), 1u);
}

// A table filled by a method would need the method's parameters from the interface
// repository: the query is refused with a clear error and the run leaves nothing behind.
TEST_F(ScriptTextTest, ATableFilledByAMethodIsRefused) {
  log->shared_temporary = "codes_tmp";
  log->filling_method = "sample.codes.list";
  Dim("customers.city.city");
  Fact("sum(orders.quantity)");
  EXPECT_EQ(ErrorOf([&] { Script(); }),
            "The table cache is filled by the method sample.codes.list, which a multidimensional query cannot call");
  EXPECT_EQ(query.GetSession().RunCount(), 0);
  EXPECT_EQ(QueryObjects(), 0);
}

TEST_F(ScriptTextTest, AFailingSelectEndsTheRunAndLeavesNoLevelBehind) {
  log->fail_on = "MAIN";
  Dim("customers.customers.name");
  Dim("customers.city.city");
  Fact("sum(orders.quantity){l:customers.city.city}");
  EXPECT_EQ(ErrorOf([&] { Script(); }), "select of MAIN failed");
  EXPECT_EQ(query.GetSession().RunCount(), 0);
  EXPECT_EQ(QueryObjects(), 0);
  EXPECT_TRUE(query.SubProcessors.empty());
  // The query generates again once the writer succeeds.
  log->fail_on.clear();
  EXPECT_NE(Script().find("select:MAIN "), std::string::npos);
}

TEST_F(ScriptTextTest, ColumnDefinitionsAndInsertFieldsFollowTheOutputMembers) {
  const std::string city = Dim("customers.city.city");
  const std::string id = Dim("customers.customers.id");
  const std::string quantity = Fact("sum(orders.quantity)");
  const std::vector<std::string> defs = query.GetColumnDefs(true);
  EXPECT_EQ(defs, std::vector<std::string>({city + " varchar(40)", id + " int", quantity + " int"}));
  EXPECT_EQ(query.GetInsertFields(), city + "," + id + "," + quantity);
  universe.GetCapabilities().QuoteIdentifiers = 1;
  EXPECT_EQ(query.GetColumnDefs(true).front(), "\"" + city + "\" varchar(40)");
  query.InsertFields = "key_value";
  EXPECT_EQ(query.GetInsertFields(), "key_value");
}

TEST_F(ScriptTextTest, AnInsertTargetPutsTheMainSelectIntoIt) {
  const std::string city = Dim("customers.city.city");
  const std::string quantity = Fact("sum(orders.quantity)");
  query.InsertTarget = "query_9";
  EXPECT_EQ(Script(), "//MAIN \r\ninsert into #replace(query_9) (" + city + "," + quantity + ")\r\nselect:MAIN " +
                          city + "," + quantity + " from T0,T1;\r\n\r\n");
}

// The caller's order of the measures, one over another level before a plain one, is the
// order of the main select's measure columns, after its dimensions, and of the columns an
// insert of it names.
TEST_F(ScriptTextTest, TheMainSelectAndItsInsertFollowTheMembersOrder) {
  const std::string quantity = Fact("sum(orders.quantity)");
  const std::string city = Dim("customers.city.city");
  const std::string best = Fact("max(sum(orders.quantity){l:customers.customers.id})");
  const std::string count = Fact("count(orders.id)");
  query.InsertTarget = "query_9";
  const std::string script = Script();
  const std::string columns = city + "," + quantity + "," + best + "," + count;
  EXPECT_NE(script.find("insert into #replace(query_9) (" + columns + ")\r\nselect:MAIN " + columns + " from "),
            std::string::npos)
      << script;
}

TEST_F(ScriptTextTest, ACopyOfThePlannedMembersGoesBackToTheQuery) {
  Dim("customers.city.city");
  const std::string quantity = Fact("sum(orders.quantity)");
  Script();
  ASSERT_NE(query.FindMemberBySQLName(quantity), nullptr);
  EXPECT_EQ(query.GetFactCount(), 1);
  EXPECT_EQ(query.Tables.Count(), 2);
}

// A union stacks its operands' rows in a level of its own: the level's select and one
// branch per further operand insert into the same table, and the report level merges
// them into one row per key with the union's aggregate.
TEST_F(ScriptTextTest, AUnionMeasureFillsOneLevelThatTheReportMerges) {
  const std::string name = Dim("products.name");
  const std::string units = Fact("union(sum(orders.quantity), sum(products.stock))");
  const std::string insert = "insert into #replace(query_1) (" + name + "," + units + ")\r\n";
  EXPECT_EQ(Script(), "//QUERY query_1\r\n#set(query_1,${#createtable(" + name + " varchar(60)," + units +
                          " int)});\r\n#noerror() create index idx_#replace(query_1) on #replace(query_1)(" + name +
                          ");\r\n#private() " + insert + "select:query_1 " + name + "," + units +
                          " from T0,T1;\r\n\r\n;\r\n//UNION ALL\r\n" + insert + "select:uq_query_1 " + name + "," +
                          units + " from T0,T1;\r\n\r\n\r\n\r\n//MAIN \r\nselect:MAIN " + name + "," + units +
                          " from T0,T1;\r\n\r\n");
  EXPECT_NE(std::find(log->facts.begin(), log->facts.end(), "query_1: sum(orders.quantity)"), log->facts.end());
  EXPECT_NE(std::find(log->facts.begin(), log->facts.end(), "uq_query_1: sum(products.stock)"), log->facts.end());
  EXPECT_EQ(log->facts.back(), "MAIN: sum(query_1." + units + ")");
}

// Each further operand extends the chain of branches by one, named after the one before.
TEST_F(ScriptTextTest, UnionBranchesChainOnePerFurtherOperand) {
  Dim("products.name");
  Fact("union(sum(orders.quantity), sum(products.stock), sum(products.id))");
  const std::string script = Script();
  const size_t level = script.find("select:query_1 ");
  const size_t first = script.find("select:uq_query_1 ");
  const size_t second = script.find("select:uq_uq_query_1 ");
  ASSERT_NE(level, std::string::npos) << script;
  ASSERT_NE(first, std::string::npos) << script;
  ASSERT_NE(second, std::string::npos) << script;
  EXPECT_LT(level, first);
  EXPECT_LT(first, second);
  EXPECT_EQ(Count(script, "//UNION ALL\r\n"), 2u) << script;
  EXPECT_EQ(Count(script, "insert into #replace(query_1) ("), 3u) << script;
}

// Counts of the branches add up: a count merges as a sum.
TEST_F(ScriptTextTest, AUnionOfCountsMergesAsASum) {
  Dim("products.name");
  const std::string orders = Fact("union(count(orders.id), count(products.id))");
  Script();
  EXPECT_EQ(log->facts.back(), "MAIN: sum(query_1." + orders + ")");
}

// Extremes of the branches stay extremes.
TEST_F(ScriptTextTest, AUnionOfExtremesMergesAsTheSameExtreme) {
  Dim("products.name");
  const std::string highest = Fact("union(max(orders.quantity), max(products.stock))");
  Script();
  EXPECT_EQ(log->facts.back(), "MAIN: max(query_1." + highest + ")");
}

// The branches' rows are aggregated already: an average of their averages or a sum of
// their distinct counts would be a wrong answer, so such a union is refused.
TEST_F(ScriptTextTest, AUnionOfAveragesOrDistinctCountsIsRefused) {
  for (const char* measure : {"union(avg(orders.quantity), avg(products.stock))",
                              "union(countd(orders.customer), countd(orders.product))",
                              "union(sum(orders.quantity), avg(products.stock))",
                              "union(countd(orders.customer), count(orders.id), sum(products.id))"}) {
    SCOPED_TRACE(measure);
    TTextProcessor query(log);
    query.SetUniverse(&universe);
    query.AddDim().SetExpression("products.name");
    query.AddFact().SetExpression(measure);
    std::string script;
    EXPECT_EQ(ErrorOf([&] { query.GetSQL(script); }),
              std::string("A union of measures can not merge averages or distinct counts of its operands "
                          "exactly: ") +
                  measure);
    EXPECT_EQ(query.GetSession().RunCount(), 0);
    EXPECT_EQ(QueryObjects(), 0);
  }
}

// A union adds its operands' rows at its dimensions: an operand that no relation joins to
// one of them (the products' stock beside the customers' cities) has no rows there, and
// its total added to every city would be no row of its own. Such a union is refused, in
// whichever order the operands come.
TEST_F(ScriptTextTest, AUnionWithAnOperandBesideADimensionIsRefused) {
  struct TCase {
    const char* measure;
    const char* beside;
  };
  for (const TCase& c : {TCase{"union(sum(orders.quantity), sum(products.stock))", "sum(products.stock)"},
                         TCase{"union(sum(products.stock), sum(orders.quantity))", "sum(products.stock)"},
                         TCase{"union(count(orders.id), count(customers.customers.id), count(products.id))",
                               "count(products.id)"}}) {
    SCOPED_TRACE(c.measure);
    TTextProcessor query(log);
    query.SetUniverse(&universe);
    query.AddDim().SetExpression("customers.city.city");
    query.AddFact().SetExpression(c.measure);
    std::string script;
    EXPECT_EQ(ErrorOf([&] { query.GetSQL(script); }),
              std::string("The operand ") + c.beside + " of the union " + c.measure +
                  " is not computed at customers.city.city: its rows have no value there to add to those of the "
                  "other operands");
    EXPECT_EQ(query.GetSession().RunCount(), 0);
    EXPECT_EQ(QueryObjects(), 0);
  }
}

// A measure of the customers beside products, which no relation joins to the customers,
// is computed without them: the products become an exclusion entry of the measure, of an
// operand too, and no level of the measure groups by the product.
TEST_F(ScriptTextTest, AMeasureLeavesOutDimensionsItsObjectIsNotJoinedTo) {
  const std::string product = Dim("products.name");
  const std::string quantity = Fact("sum(orders.quantity)");
  Fact("count(customers.customers.id)");
  Fact("max(count(customers.customers.id){l:customers.city.city})");
  const std::string script = Script();
  auto excludes_products = [&](TMDQueryMember& member) {
    for (const auto& entry : member.Levels)
      if (entry->Sign != 0 && entry->LevelName == "products") return true;
    return false;
  };
  TMDQueryMember& customers = query.Facts().GetMember(1);
  EXPECT_TRUE(excludes_products(customers)) << script;
  TMDQueryMember& peak = query.Facts().GetMember(2);
  ASSERT_EQ(peak.SubMembers.Count(), 1);
  EXPECT_TRUE(excludes_products(static_cast<TMDQueryMember&>(peak.SubMembers.GetItem(0)))) << script;
  // The orders reach the products: the plain measure keeps them.
  EXPECT_FALSE(excludes_products(query.Facts().GetMember(0))) << script;
  // Every level that counts customers reads them without the product.
  for (const std::string& fact : log->facts) {
    if (fact.find("count(customers.customers.id)") == std::string::npos) continue;
    const std::string level = fact.substr(0, fact.find(':'));
    const size_t select = script.find("select:" + level + " ");
    ASSERT_NE(select, std::string::npos) << level << "\n" << script;
    const std::string line = script.substr(select, script.find(" from", select) - select);
    EXPECT_EQ(line.find(product), std::string::npos) << line;
  }
  EXPECT_NE(script.find("select:MAIN " + product), std::string::npos) << script;
  EXPECT_NE(script.find(quantity), std::string::npos) << script;
}

// A measure at some of the report's dimensions has one value per report row, repeated on
// every row the report reads for it (the customers of a city beside a product's total):
// the report takes that value once instead of adding the repeats up. A measure at finer
// dimensions than the report's still adds its level's rows up, and so does one whose
// level groups by the customers' numbers where the report groups by their names (two
// customers may share a name).
struct LevelReadCase {
  const char* name;
  const char* measure;
  const char* read_with;  // how the report reads the level's column
  const char* customers_by = "customers.city.city";
};

class LevelReads : public ScriptTextTest, public testing::WithParamInterface<LevelReadCase> {};

TEST_P(LevelReads, TakeARepeatedValueOnce) {
  const LevelReadCase& c = GetParam();
  Dim(c.customers_by);
  Dim("products.name");
  const std::string measure = Fact(c.measure);
  const std::string script = Script();
  std::string read;
  for (const std::string& fact : log->facts)
    if (fact.starts_with("MAIN: ") && fact.ends_with("." + measure + ")")) read = fact;
  if (read.empty())
    for (const std::string& fact : log->facts)
      if (fact.starts_with("MAIN: ") && fact.ends_with("." + measure)) read = fact;
  EXPECT_TRUE(read.starts_with(std::string("MAIN: ") + c.read_with + "query_"))
      << read << "\n" << testing::PrintToString(log->facts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelReads,
    testing::Values(LevelReadCase{"LessALeftOutObject", "sum(orders.quantity){l:~, -customers}", "max("},
                    LevelReadCase{"AtOneOfTheDimensions", "count(orders.id){l:products.name}", "max("},
                    LevelReadCase{"ATotal", "sum(orders.quantity){l:_top}", "max("},
                    LevelReadCase{"AtFinerDimensions", "sum(orders.quantity){l:~, customers.customers.id}", ""},
                    LevelReadCase{"ByTheKeyOfTheReportsAttribute", "sum(orders.quantity){l:~, -products}", "",
                                  "customers.customers.name"}),
    [](const testing::TestParamInfo<LevelReadCase>& info) { return std::string(info.param.name); });

TEST_F(ScriptTextTest, ALevelEntryIsLookedUpNotPasted) {
  Dim("customers.city.city");
  Fact("sum(orders.quantity){l:customers.nope}");
  EXPECT_EQ(ErrorOf([&] { Script(); }), Ansi("O atributo customers.nope não foi encontrado"));
  EXPECT_EQ(query.GetSession().RunCount(), 0);
  EXPECT_EQ(QueryObjects(), 0);
}

// ---- MDQ statements ----

TEST_F(ScriptTextTest, ASelectStatementFillsMembersModifiersAndAliases) {
  query.SetQueryText("select distinct customers.city.city, sum(orders.quantity) as qty");
  EXPECT_EQ(query.Mode, kQuerySelect);
  EXPECT_EQ(query.Distinct, 1);
  ASSERT_EQ(query.GetDimCount(), 1);
  ASSERT_EQ(query.GetFactCount(), 1);
  EXPECT_EQ(query.GetFact(0).Alias, "qty");
  EXPECT_EQ(query.QueryText, "select distinct customers.city.city, sum(orders.quantity) as qty");
}

TEST_F(ScriptTextTest, TheSameStatementTwiceIsReadOnce) {
  const std::string text = "select customers.city.city, sum(orders.quantity) where customers.city.city = 'Porto'";
  query.SetQueryText(text);
  TMDQueryMember* first = &query.GetDim(0);
  query.SetQueryText(text);
  EXPECT_EQ(&query.GetDim(0), first);
  EXPECT_EQ(query.GetConditions().Count(), 1);
}

TEST_F(ScriptTextTest, AStatementThatFailsToParseLeavesTheQueryCleared) {
  query.SetQueryText("select customers.city.city");
  EXPECT_THROW(query.SetQueryText("select customers.city.city where ("), Exception);
  EXPECT_EQ(query.GetMemberCount(), 0);
  EXPECT_EQ(query.QueryText, "");
}

TEST_F(ScriptTextTest, WithoutAUniverseAStatementIsRefused) {
  TTextProcessor alone{log};
  EXPECT_EQ(ErrorOf([&] { alone.SetQueryText("select customers.city.city"); }),
            Ansi("Não foi associado um universo à query multidimensional"));
}

// A serialize takes no conditions: text after its list is refused, not dropped.
TEST_F(ScriptTextTest, ASerializeStatementInsertsIntoTheClassTableWithParametersOnly) {
  EXPECT_NE(ErrorOf([&] {
              query.SetQueryText(
                  "serialize customers.customers.name, customers.city.city where customers.city.city = "
                  "'x''); delete from CUSTOMERS; -- #set(a,1)'");
            }),
            "");
  query.SetQueryText("serialize customers.customers.name, customers.city.city");
  EXPECT_EQ(query.Mode, kQuerySerialize);
  const std::string name = query.GetDim(0).Name;
  const std::string city = query.GetDim(1).Name;
  const std::string script = Script();
  EXPECT_TRUE(script.starts_with("insert:")) << script;
  EXPECT_NE(script.find(" into CUSTOMERS(CITY,NAME) values(:" + city + ",:" + name + ") #return(ID);\r\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("delete"), std::string::npos) << script;
  EXPECT_EQ(script.find("#set"), std::string::npos) << script;
}

// A collection's rows go in after their parent's, each taking the key the parent's insert
// returned.
TEST_F(ScriptTextTest, ACollectionIsSerializedUnderItsParentsKey) {
  query.SetQueryText("serialize customers.customers.name, collection(orders.quantity)");
  const std::string name = query.GetDim(0).Name;
  const std::string orders = query.GetFact(0).Name;
  const std::string script = Script();
  ASSERT_TRUE(script.starts_with("insert:")) << script;
  const std::string parent_key = script.substr(7, script.find(' ') - 7);
  const std::string parent = "insert:" + parent_key + " into CUSTOMERS(NAME) values(:" + name + ") #return(ID);\r\n";
  const std::string each = "#EACH() " + orders + ";\r\n";
  const std::string child = " into ORDERS(CUSTOMER_ID,QTY) values(:" + parent_key + ".ID,:" + orders + ".ORDERS_QUANTITY);\r\n";
  ASSERT_TRUE(script.starts_with(parent + each + "insert:")) << script;
  EXPECT_NE(script.find(child, parent.size() + each.size()), std::string::npos) << script;
  EXPECT_TRUE(script.ends_with(child + "\r\n")) << script;
}

TEST_F(ScriptTextTest, ASerializeStatementOfTwoClassesIsRefused) {
  query.SetQueryText("serialize customers.customers.name, products.name");
  EXPECT_EQ(ErrorOf([&] { Script(); }),
            Ansi("Somente membros da mesma classe podem ser utilizados em um nível de serialização."));
}

// ---- delete statements, written by the real select and condition writers ----

class DeleteScriptTest : public testing::Test {
 protected:
  DeleteScriptTest() {
    CacheClear();
    UseMetaStorage(universe, TMDOMetaStorageDirect::CreateOn(kSampleFolder));
    universe.LoadFromFile("sample.mdu");
    query.SetUniverse(&universe);
  }
  ~DeleteScriptTest() override { CacheClear(); }

  std::string Script(const std::string& statement) {
    query.SetQueryText(statement);
    std::string text;
    query.GetSQL(text);
    return text;
  }
  // The customers' pictures as a detail table of the customers, joined to their key.
  TMDO& WithPhotoTable() { return model_test::AddCustomersDetailTable(universe, "CUSTOMER_PHOTOS"); }

  TMDUniverse universe;
  TMDProcessor query;
};

// What the keys are read by: the object's key, or without one every column of its table.
struct DeleteCase {
  const char* name;
  const char* statement;
  std::vector<const char*> parts;  // in this order
};

class DeleteScripts : public DeleteScriptTest, public testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteScripts, RemoveTheRowsTheSelectOfTheirKeysReads) {
  const DeleteCase& c = GetParam();
  const std::string script = Script(c.statement);
  EXPECT_EQ(query.Mode, kQueryDelete);
  size_t at = 0;
  for (const char* part : c.parts) {
    const size_t found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script;
    at = found + std::string(part).size();
  }
  EXPECT_TRUE(script.ends_with(");\r\n")) << script;
  EXPECT_EQ(Count(script, "delete from"), 1u) << script;
  // The select inside the delete is no statement of its own: no name, no script macro.
  EXPECT_EQ(script.find("select:"), std::string::npos) << script;
  EXPECT_EQ(script.find("#"), std::string::npos) << script;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteScripts,
    testing::Values(
        DeleteCase{"ByTheKeyOfTheObject",
                   "delete customers where customers.city.city = 'Faro'",
                   {"delete from CUSTOMERS where ID in (select ", ".ID as ", " from CUSTOMERS ", "CITY = 'Faro'"}},
        DeleteCase{"AnAttributeStandsForItsObject",
                   "delete customers.customers.name where customers.customers.id > 3",
                   {"delete from CUSTOMERS where ID in (select ", ".ID > 3"}},
        DeleteCase{"WithoutAKeyByEveryColumn",
                   "delete orders where orders.quantity > 8",
                   {"delete from ORDERS where exists (select 1 from (select ", ".QTY > 8", ") dk where ",
                    "(dk.ORDERS_ID=ORDERS.ID or (dk.ORDERS_ID is null and ORDERS.ID is null))",
                    " and (dk.ORDERS_CUSTOMER=ORDERS.CUSTOMER_ID or ", " and (dk.ORDERS_CREATED=ORDERS.CREATED or "}},
        DeleteCase{"ThroughTheRelationToAnotherObject",
                   "delete orders where customers.city.city = 'Faro'",
                   {"delete from ORDERS where exists (select 1 from (select ", " from ORDERS ", " join CUSTOMERS ",
                    ".CUSTOMER_ID=", "CITY = 'Faro'", ") dk where "}},
        DeleteCase{"AnExistsReadsTheOuterRow",
                   "delete customers where exists(orders)",
                   {"delete from CUSTOMERS where ID in (select ", "exists (select ",
                    ".CUSTOMER_ID = CUSTOMERS_CUSTOMERS_CUSTOMERS.ID)"}},
        DeleteCase{"APromptWithoutItsValueStillNarrowsTheDelete",
                   "delete orders where orders.customer = prompt('customer')",
                   {"delete from ORDERS where exists (", ".CUSTOMER_ID = cast(:CUSTOMER as int)"}}),
    [](const testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

// Values reach the delete as literals of one quoted text (or as parameters): a quote, a
// comment marker or macro text inside them changes nothing around them.
TEST_F(DeleteScriptTest, QuotesCommentsAndMacroTextStayInsideTheirValue) {
  const std::string hostile = "O'Neil -- /* #set(a,1) */ ); delete from PRODUCTS; --";
  const std::string script = Script("delete customers where customers.city.city = \"" + hostile +
                                    "\" or customers.customers.name = prompt('name')");
  EXPECT_NE(script.find("CITY = 'O''Neil -- /* #set(a,1) */ ); delete from PRODUCTS; --'"), std::string::npos)
      << script;
  EXPECT_NE(script.find(".NAME = cast(:NAME as varchar(60))"), std::string::npos) << script;
  EXPECT_EQ(script.find('"'), std::string::npos) << script;
  // Outside the literal, the one delete and its select.
  std::string outside = script;
  outside.erase(outside.find("'O''Neil"), hostile.size() + 3);
  EXPECT_EQ(outside.find('#'), std::string::npos) << outside;
  EXPECT_EQ(outside.find("--"), std::string::npos) << outside;
  EXPECT_EQ(Count(outside, "delete"), 1u) << outside;
  EXPECT_EQ(Count(outside, "'"), 0u) << outside;
  // A text that looks like what a quoted text is held as while the terms are replaced
  // stays itself.
  const std::string look_alike =
      Script("delete customers where customers.city.city = \"qel_held_0_\" or customers.customers.name = 'qel_held_0_'");
  EXPECT_NE(look_alike.find(".CITY = 'qel_held_0_' OR "), std::string::npos) << look_alike;
  EXPECT_NE(look_alike.find(".NAME = 'qel_held_0_')"), std::string::npos) << look_alike;
  // A select's conditions are written the same way.
  const std::string select = Script("select customers.city.city where customers.city.city = \"it's\"");
  EXPECT_NE(select.find("CITY = 'it''s'"), std::string::npos) << select;
  EXPECT_EQ(select.find('"'), std::string::npos) << select;
}

// A detail table's rows go before the rows of the table that holds the key, each picked
// by its own column that joins it to the key. The select of the keys reads the object's
// rows over both tables, so the keys are kept in a table of the run before any row goes.
TEST_F(DeleteScriptTest, DetailTablesGoBeforeTheKeyTableWithTheKeysKeptFirst) {
  WithPhotoTable();
  const std::string script = Script("delete customers where customers.city.city = 'Faro'");
  const std::string kept = "dk_CUSTOMERS";
  const std::string column = TranslateToSqlName(query.GetSession(), "customers.customers.id");
  const std::string keys = "(select " + column + " from #replace(" + kept + "))";
  const std::string head = "#set(" + kept + ",${#createtable(" + column + " int)});\r\n#private() insert into #replace(" +
                           kept + ") (" + column + ")\r\nselect ";
  const std::string tail = ";\r\ndelete from CUSTOMER_PHOTOS where CUSTOMER_ID in " + keys +
                           ";\r\ndelete from CUSTOMERS where ID in " + keys + ";\r\n";
  ASSERT_TRUE(script.starts_with(head)) << script;
  ASSERT_TRUE(script.ends_with(tail)) << script;
  const std::string select = script.substr(head.size(), script.size() - head.size() - tail.size());
  EXPECT_NE(select.find(" join CUSTOMER_PHOTOS "), std::string::npos) << script;
  EXPECT_NE(select.find("CITY = 'Faro'"), std::string::npos) << script;
  EXPECT_EQ(select.find(';'), std::string::npos) << script;
  EXPECT_EQ(Count(script, "delete from"), 2u) << script;
}

TEST_F(DeleteScriptTest, AStatementOfTwoObjectsIsRefused) {
  query.SetQueryText("delete orders");
  query.AddDim().SetExpression("customers.city.city");
  EXPECT_EQ(ErrorOf([&] {
              std::string text;
              query.GetSQL(text);
            }),
            "A delete statement removes the instances of one object, not of orders and customers");
}

// Conditions that need statements of their own (a measure at a level, a look-up of another
// object): those statements come first, then the keys are kept in a table of the run, and
// the deletes read them there.
struct KeptKeysCase {
  const char* name;
  const char* statement;
  std::vector<const char*> parts;  // in this order
  const char* kept;
  const char* last_delete;
};

class DeleteScriptsKeepingTheirKeys : public DeleteScriptTest, public testing::WithParamInterface<KeptKeysCase> {};

TEST_P(DeleteScriptsKeepingTheirKeys, WriteWhatTheConditionsReadThenKeepTheKeys) {
  const KeptKeysCase& c = GetParam();
  const std::string script = Script(c.statement);
  size_t at = 0;
  for (const char* part : c.parts) {
    const size_t found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << script;
    at = found + std::string(part).size();
  }
  const std::string kept = "#set(" + std::string(c.kept) + ",${#createtable(";
  const size_t kept_at = script.find(kept);
  ASSERT_NE(kept_at, std::string::npos) << script;
  EXPECT_LT(script.find("#set(lkp_"), kept_at) << script;
  EXPECT_NE(script.find("#private() insert into #replace(" + std::string(c.kept) + ") (", kept_at), std::string::npos)
      << script;
  EXPECT_NE(script.find(std::string(c.last_delete) + "#replace(" + c.kept + ")", kept_at), std::string::npos)
      << script;
  EXPECT_TRUE(script.ends_with(");\r\n")) << script;
  EXPECT_EQ(Count(script, "delete from"), 1u) << script;
  // Every statement before the deletes is one of the run's own tables: nothing is written
  // to the object's tables but by the delete.
  EXPECT_EQ(Count(script, "insert into #replace("), Count(script, "#createtable(")) << script;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteScriptsKeepingTheirKeys,
    testing::Values(
        // The orders of the customers whose orders add up to more than 40.
        KeptKeysCase{"AMeasureAtALevel",
                     "delete orders where sum(orders.quantity){l:customers.customers.id} > 40",
                     {"#set(lkp_CUSTOMERS_CUSTOMERS_ID,${#createtable(CUSTOMERS_CUSTOMERS_ID int)});",
                      "insert into #replace(lkp_CUSTOMERS_CUSTOMERS_ID) (CUSTOMERS_CUSTOMERS_ID)\r\n",
                      "select:lkp_CUSTOMERS_CUSTOMERS_ID ", ".CUSTOMER_ID as CUSTOMERS_CUSTOMERS_ID",
                      " group by ", ".CUSTOMER_ID", " having ", "sum(", ".QTY)) > 40)"},
                     "dk_ORDERS",
                     "delete from ORDERS where exists (select 1 from "},
        // Without a level, a measure is computed at the key of the object deleted from.
        KeptKeysCase{"AMeasureAtTheKeyOfTheObjectInAnOr",
                     "delete customers where sum(orders.quantity) > 40 or customers.city.city = 'Faro'",
                     {"#set(lkp_CUSTOMERS_CUSTOMERS_ID,", " having ", ".QTY)) > 40)", "exists (select ",
                      "=CUSTOMERS_CUSTOMERS_CUSTOMERS.ID) OR ", ".CITY = 'Faro'"},
                     "dk_CUSTOMERS",
                     "delete from CUSTOMERS where ID in (select CUSTOMERS_CUSTOMERS_ID from "},
        // A level of another attribute than a key, and a prompt as the bound.
        KeptKeysCase{"AMeasureAtACityWithAPrompt",
                     "delete orders where sum(orders.quantity){l:customers.city.city} >= prompt('least')",
                     {"#set(lkp_CUSTOMERS_CITY_CITY,", ".CITY as CUSTOMERS_CITY_CITY", " having ",
                      ".QTY)) >= cast(:LEAST as int))", "where #replace(lkp_CUSTOMERS_CITY_CITY).CUSTOMERS_CITY_CITY="},
                     "dk_ORDERS",
                     "delete from ORDERS where exists (select 1 from "},
        // A measure over measures at another level: the look-up's table keeps only the
        // values it picks, whatever levels the measure reads.
        KeptKeysCase{"ANestedMeasure",
                     "delete customers where avg(sum(orders.quantity){l:calendar.month.month}) > 19",
                     {"#set(lkp_CUSTOMERS_CUSTOMERS_ID,${#createtable(CUSTOMERS_CUSTOMERS_ID int)});",
                      "insert into #replace(lkp_CUSTOMERS_CUSTOMERS_ID) (CUSTOMERS_CUSTOMERS_ID)\r\n",
                      "select:lkp_CUSTOMERS_CUSTOMERS_ID ", " > 19)"},
                     "dk_CUSTOMERS",
                     "delete from CUSTOMERS where ID in (select CUSTOMERS_CUSTOMERS_ID from "},
        // A measure at two attributes: the look-up keeps the pairs it picks, and a row goes
        // when its pair is one of them.
        KeptKeysCase{"AMeasureAtTwoAttributes",
                     "delete orders where sum(orders.quantity){l:customers.customers.id,products.id} > 15",
                     {"#set(lkp_CUSTOMERS_CUSTOMERS_ID,${#createtable(CUSTOMERS_CUSTOMERS_ID int,PRODUCTS_ID int)});",
                      "insert into #replace(lkp_CUSTOMERS_CUSTOMERS_ID) (CUSTOMERS_CUSTOMERS_ID,PRODUCTS_ID)\r\n",
                      " group by ", ".CUSTOMER_ID", ".PRODUCT_ID", " having ", ".QTY)) > 15)",
                      "exists (select #replace(lkp_CUSTOMERS_CUSTOMERS_ID).CUSTOMERS_CUSTOMERS_ID from "
                      "#replace(lkp_CUSTOMERS_CUSTOMERS_ID) where #replace(lkp_CUSTOMERS_CUSTOMERS_ID).CUSTOMERS_CUSTOMERS_ID=",
                      ".CUSTOMER_ID and #replace(lkp_CUSTOMERS_CUSTOMERS_ID).PRODUCTS_ID=", ".PRODUCT_ID)"},
                     "dk_ORDERS",
                     "delete from ORDERS where exists (select 1 from "},
        // Measures at different attributes compared with each other: each pair's row of the
        // look-up carries both.
        KeptKeysCase{"MeasuresAtTwoAttributesCompared",
                     "delete orders where sum(orders.quantity){l:customers.customers.id} > sum(orders.quantity){l:products.id}",
                     {"#set(lkp_CUSTOMERS_CUSTOMERS_ID,${#createtable(CUSTOMERS_CUSTOMERS_ID int,PRODUCTS_ID int)});",
                      "insert into #replace(lkp_CUSTOMERS_CUSTOMERS_ID) (CUSTOMERS_CUSTOMERS_ID,PRODUCTS_ID)\r\n",
                      "where #replace(lkp_CUSTOMERS_CUSTOMERS_ID).CUSTOMERS_CUSTOMERS_ID=",
                      ".CUSTOMER_ID and #replace(lkp_CUSTOMERS_CUSTOMERS_ID).PRODUCTS_ID=", ".PRODUCT_ID)"},
                     "dk_ORDERS",
                     "delete from ORDERS where exists (select 1 from "},
        // A level named by itself stands for its key attribute.
        KeptKeysCase{"AMeasureAtALevelNamedByItself",
                     "delete customers where sum(orders.quantity){l:customers.customers} > 40",
                     {"#set(lkp_CUSTOMERS_CUSTOMERS_ID,${#createtable(CUSTOMERS_CUSTOMERS_ID int)});",
                      ".CUSTOMER_ID as CUSTOMERS_CUSTOMERS_ID", " group by ", " having ", ".QTY)) > 40)",
                      "=CUSTOMERS_CUSTOMERS_CUSTOMERS.ID)"},
                     "dk_CUSTOMERS",
                     "delete from CUSTOMERS where ID in (select CUSTOMERS_CUSTOMERS_ID from "},
        KeptKeysCase{"ALookUpOfAnotherObject",
                     "delete orders where customers.customers.name in collection(customers.city.city = 'Lisboa')",
                     {"#set(lkp_CUSTOMERS_CUSTOMERS_NAME,", ".CITY = 'Lisboa'", "inner join CUSTOMERS ",
                      "exists (select #replace(lkp_CUSTOMERS_CUSTOMERS_NAME)."},
                     "dk_ORDERS",
                     "delete from ORDERS where exists (select 1 from "}),
    [](const testing::TestParamInfo<KeptKeysCase>& info) { return std::string(info.param.name); });

// Two look-ups of one attribute under different conditions are two tables of the run, each
// read by its own exists: neither condition is lost to the other's table. The same
// look-up twice is one table.
TEST_F(DeleteScriptTest, LookUpsOfOneAttributeUnderOtherConditionsAreTablesOfTheirOwn) {
  for (const std::string statement :
       {"delete customers where sum(orders.quantity) > 40 and count(orders.id) < 10",
        "select customers.city.city where customers.customers.id in collection(customers.city.city = 'Faro') and "
        "customers.customers.id in collection(customers.customers.name = 'x')"}) {
    const std::string script = Script(statement);
    EXPECT_EQ(Count(script, "#set(lkp_CUSTOMERS_CUSTOMERS_ID,"), 1u) << script;
    EXPECT_EQ(Count(script, "#set(lkp_CUSTOMERS_CUSTOMERS_ID1,"), 1u) << script;
    EXPECT_EQ(Count(script, "exists (select #replace(lkp_CUSTOMERS_CUSTOMERS_ID)."), 1u) << script;
    EXPECT_EQ(Count(script, "exists (select #replace(lkp_CUSTOMERS_CUSTOMERS_ID1)."), 1u) << script;
  }
  const std::string same = Script(
      "select customers.city.city where customers.customers.id in collection(customers.city.city = 'Faro') or "
      "customers.customers.id in collection(customers.city.city = 'Faro')");
  EXPECT_EQ(Count(same, "#set(lkp_"), 1u) << same;
  // Under the same conditions, a look-up keyed on more attributes keeps other rows.
  const std::string keyed = Script(
      "select customers.city.city, sum(orders.quantity) where customers.customers.id in "
      "collection(sum(orders.quantity) > 9) and "
      "customers.customers.id in collection(sum(orders.quantity) > 9){l:customers.customers.id,products.id}");
  EXPECT_EQ(Count(keyed, "#set(lkp_CUSTOMERS_CUSTOMERS_ID,${#createtable(CUSTOMERS_CUSTOMERS_ID int)})"), 1u)
      << keyed;
  EXPECT_EQ(Count(keyed, "#set(lkp_CUSTOMERS_CUSTOMERS_ID1,${#createtable(CUSTOMERS_CUSTOMERS_ID int,PRODUCTS_ID int)})"),
            1u)
      << keyed;
}

// A look-up keyed on several attributes is compared with each: one of them must be the
// attribute the condition compares, and each must be an attribute.
TEST_F(DeleteScriptTest, ALookUpKeyedOnSeveralAttributesIsKeyedOnItsOwn) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"select customers.city.city where customers.city.city in "
       "collection(sum(orders.quantity) > 9){l:customers.customers.id,products.id}",
       "The list collection((sum(orders.quantity) > 9)){l:customers.customers.id,products.id} is not keyed on "
       "customers.city.city, which it is compared with"},
      {"select customers.city.city where customers.customers.id in "
       "collection(sum(orders.quantity) > 9){l:customers.customers.id,_top}",
       "The list collection((sum(orders.quantity) > 9)){l:customers.customers.id,_top} is keyed on _top, which is "
       "no attribute"},
  };
  for (const auto& [statement, error] : cases) EXPECT_EQ(ErrorOf([&] { Script(statement); }), error) << statement;
}

// A measure picks rows by the values of the attributes it is computed at; where there is
// none, or the measure is taken at the extreme of a group, no sound set of rows follows
// from it.
TEST_F(DeleteScriptTest, MeasuresWithoutAttributesToPickTheRowsAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"delete orders where sum(orders.quantity) > 3",
       "The condition (sum(orders.quantity) > 3) of the delete of orders compares a measure, and orders has no key "
       "to compute it at: name the level it is computed at ({l:...})"},
      {"delete orders where sum(orders.quantity){l:_top} > 3",
       "The condition (sum(orders.quantity){l:_top} > 3) of the delete of orders computes its measure at the level "
       "_top, which names no attribute whose values pick the rows to delete"},
      {"delete customers where sum(orders.quantity){l:+customers.city.city} > 3",
       "The condition (sum(orders.quantity){l:+customers.city.city} > 3) of the delete of customers computes its "
       "measure at the level +customers.city.city, which names no attribute whose values pick the rows to delete"},
      // A level without a key attribute.
      {"delete customers where sum(orders.quantity){l:customers.region} > 3",
       "The condition (sum(orders.quantity){l:customers.region} > 3) of the delete of customers computes its "
       "measure at the level customers.region, which names no attribute whose values pick the rows to delete"},
      {"delete orders where sum(orders.quantity){l:customers.customers.id,<calendar.dates.day} > 3",
       "The condition (sum(orders.quantity){l:customers.customers.id,<calendar.dates.day} > 3) of the delete of "
       "orders computes its measure at the extreme <calendar.dates.day of a group: the rows to delete are picked "
       "by values of attributes"},
  };
  universe.GetObjects().GetByAlias("customers").GetLevels().AddLevel().Name = "region";
  for (const auto& [statement, error] : cases) EXPECT_EQ(ErrorOf([&] { Script(statement); }), error) << statement;
}

// A value inside a measure's condition stays a value when the condition moves into its
// look-up.
TEST_F(DeleteScriptTest, AQuotedValueOfAMeasureConditionStaysInsideItsLiteral) {
  const std::string hostile = "O'Neil ) or 1=1 -- #set(a,1)";
  const std::string script = Script("delete orders where sum(orders.quantity){l:customers.city.city} > 3 and "
                                    "customers.city.city = \"" + hostile + "\"");
  EXPECT_NE(script.find("CITY = 'O''Neil ) or 1=1 -- #set(a,1)'"), std::string::npos) << script;
  std::string outside = script;
  outside.erase(outside.find("'O''Neil"), hostile.size() + 3);
  EXPECT_EQ(outside.find("--"), std::string::npos) << outside;
  EXPECT_EQ(outside.find("1=1"), std::string::npos) << outside;
  EXPECT_EQ(Count(outside, "'"), 0u) << outside;
  // The measure's own condition is read again inside its look-up: its value too.
  const std::string moved =
      Script("delete orders where sum(orders.quantity){l:customers.city.city} <> \"" + hostile + "\"");
  EXPECT_EQ(Count(moved, "'O''Neil ) or 1=1 -- #set(a,1)'"), 1u) << moved;
  std::string around = moved;
  around.erase(around.find("'O''Neil"), hostile.size() + 3);
  EXPECT_EQ(around.find("1=1"), std::string::npos) << around;
  EXPECT_EQ(Count(around, "'"), 0u) << around;
}

// A detail table that no column joins to the key cannot be told which rows are the
// instance's.
TEST_F(DeleteScriptTest, ADetailTableNotJoinedToTheKeyIsRefused) {
  WithPhotoTable();
  universe.GetObjects().GetByAlias("customers").GetTables().AddTable().SetName("CUSTOMER_NOTES");
  EXPECT_EQ(ErrorOf([&] { Script("delete customers where customers.city.city = 'Faro'"); }),
            "The table CUSTOMER_NOTES of customers is not joined to its key customers.id by a column of its own");
}

// Without a key, an object of several tables joined one to one goes table by table: each
// table's rows by the columns of it that the object's attributes read, the instances kept
// first (the select that picks them reads every table).
class KeylessOrdersOfTwoTables : public DeleteScriptTest {
 protected:
  TMDO& WithNotesTable(const std::string& cardinality, const std::string& order_field = "ORDER_ID") {
    TMDO& orders = universe.GetObjects().GetByAlias("orders");
    TTablesSchema& table = orders.GetTables().AddTable();
    table.SetName("ORDER_NOTES");
    table.QualifiedName = orders.Key() + "%ORDER_NOTES";
    for (const auto& [name, field] : {std::pair{"note", "NOTE"}, std::pair{"noted_order", "ORDER_ID"}}) {
      TMDOAttribute& added = orders.GetAttributes().AddAttribute("", name, true);
      added.TableName = table.QualifiedName;
      added.SetFieldName(field);
      added.SetDataType(std::string(name) == "note" ? 1 : 3);
    }
    TRelation& relation = orders.GetTableRelations().AddTableRelation();
    relation.GetLeft().TableName = orders.Key() + "%ORDERS";
    relation.GetLeft().FieldName = "ID";
    relation.GetRight().TableName = table.QualifiedName;
    relation.GetRight().FieldName = order_field;
    relation.Cardinality = cardinality;
    return orders;
  }
};

TEST_F(KeylessOrdersOfTwoTables, GoTableByTableWhenJoinedOneToOne) {
  WithNotesTable("1-1");
  const std::string script = Script("delete orders where orders.quantity > 3");
  ASSERT_TRUE(script.starts_with("#set(dk_ORDERS,${#createtable(")) << script;
  // The kept values come back as they were read: a date and time keeps its time.
  EXPECT_NE(script.find("ORDERS_CREATED timestamp"), std::string::npos) << script;
  EXPECT_NE(script.find(" join ORDER_NOTES "), std::string::npos) << script;
  const size_t notes = script.find("delete from ORDER_NOTES where exists (select 1 from #replace(dk_ORDERS) dk where ");
  const size_t orders = script.find("delete from ORDERS where exists (select 1 from #replace(dk_ORDERS) dk where ");
  ASSERT_NE(notes, std::string::npos) << script;
  ASSERT_NE(orders, std::string::npos) << script;
  EXPECT_LT(notes, orders) << script;
  const std::string notes_delete = script.substr(notes, script.find("\r\n", notes) - notes);
  const std::string orders_delete = script.substr(orders, script.find("\r\n", orders) - orders);
  // Each table by its own columns only.
  EXPECT_NE(notes_delete.find("=ORDER_NOTES.NOTE or (dk."), std::string::npos) << script;
  EXPECT_NE(notes_delete.find("=ORDER_NOTES.ORDER_ID or (dk."), std::string::npos) << script;
  EXPECT_EQ(notes_delete.find("ORDERS."), std::string::npos) << script;
  EXPECT_NE(orders_delete.find("=ORDERS.ID or (dk."), std::string::npos) << script;
  EXPECT_NE(orders_delete.find("=ORDERS.QTY or (dk."), std::string::npos) << script;
  EXPECT_EQ(orders_delete.find("ORDER_NOTES."), std::string::npos) << script;
  EXPECT_EQ(Count(script, "delete from"), 2u) << script;
}

TEST_F(KeylessOrdersOfTwoTables, AreRefusedWithoutASoundWayToTellTheirRowsApart) {
  WithNotesTable("N-1");
  EXPECT_EQ(ErrorOf([&] { Script("delete orders where orders.quantity > 3"); }),
            "The object orders has no key, and its tables ORDERS and ORDER_NOTES are not joined one to one: a row of "
            "one may belong to instances that stay");
}

TEST_F(KeylessOrdersOfTwoTables, AreRefusedWhenNoAttributeReadsTheColumnThatJoinsThem) {
  WithNotesTable("1-1", "LINE_ID");
  EXPECT_EQ(ErrorOf([&] { Script("delete orders where orders.quantity > 3"); }),
            "The object orders has no key, and its tables ORDERS and ORDER_NOTES are joined by a column that no "
            "attribute of it reads");
}

// Without a key every column tells the rows apart; a column that cannot be compared
// could hide the difference between two rows.
TEST_F(DeleteScriptTest, AnObjectWithoutAKeyAndWithABlobColumnIsRefused) {
  TMDO& orders = universe.GetObjects().GetByAlias("orders");
  TMDOAttribute& note = orders.GetAttributes().AddAttribute("", "note", false);
  note.SetFieldName("NOTE");
  note.TableName = "orders$orders%ORDERS";
  note.SetDataType(16);
  EXPECT_EQ(ErrorOf([&] { Script("delete orders where orders.quantity > 3"); }),
            "The object orders has no key, and its column NOTE cannot be compared to tell its rows apart");
}

}  // namespace
}  // namespace qel::script_text_test
