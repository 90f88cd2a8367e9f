// The select of one level, written for members over the sample's universe, run through the
// script engine on the sample's databases (embedded Firebird and PostgreSQL) beside the SQL
// a person writes by hand for the same question: both must answer the same rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "foundation/exception.h"
#include "mdq_diff/sample_databases_fixture.h"
#include "multidim/documents/meta_loader.h"
#include "multidim/model/attribute.h"
#include "multidim/model/mdo.h"
#include "multidim/model/mdo_list.h"
#include "multidim/model/relation.h"
#include "multidim/model/tables_schema.h"
#include "multidim/model/universe.h"
#include "multidim/query/customers_detail_table.h"
#include "multidim/query/processor.h"
#include "multidim/query/query_member.h"
#include "multidim/query/returns_fact.h"
#include "multidim/query/session.h"
#include "multidim/storage/meta_storage_direct.h"
#include "multidim/storage/parsed_file_cache.h"

namespace qel::test {
namespace {

struct LevelCase {
  const char* name;
  std::vector<std::string> dims;
  std::vector<std::string> facts;
  bool distinct;
  const char* sql;
  // The returns fact (over the orders' table) is added to the universe.
  bool returns = false;
  // Further changes of the universe the case asks for.
  void (*setup)(TMDUniverse& universe) = nullptr;
};

// The customers also read the orders of each customer as a table of their own, joined
// to theirs by its key: a member that reads only that table needs the customers' table
// only to get there from the orders.
void AddOrdersOfTheCustomer(TMDUniverse& universe) {
  model_test::AddCustomersDetailTable(universe, "ORDERS", "1-N", {"bought", "PRODUCT_ID", 3});
}

// The orders may lack their customer ("0-1", joined as a left join), and only the customers
// of Lisboa are joined; the customers' table is read a second time as a table of their own
// (the same row, by the key), from which the customer's name is read.
void LeaveOutCustomersOutsideLisboa(TMDUniverse& universe) {
  TMDO& customers = universe.GetObjects().GetByAlias("customers");
  for (TMDORelationsList* relations :
       {&universe.Relations(), &universe.GetObjects().GetByAlias("orders").GetRelations(), &customers.GetRelations()}) {
    for (int32_t i = 0; i < relations->Count(); ++i) {
      TMDORelation& relation = relations->GetItem(i);
      if (relation.Left().MDOKey.find("customers") != std::string::npos ||
          relation.Right().MDOKey.find("customers") != std::string::npos)
        relation.Cardinality = "0-1";
    }
  }
  TMDCondition& city = customers.Conditions().AddCondition();
  city.SetAttribute("city");
  city.SetValue("'Lisboa'");
  TTablesSchema& table = customers.GetTables().AddTable();
  table.SetName("PEERS");
  table.PhysicalName = "CUSTOMERS";
  table.QualifiedName = customers.Key() + "%PEERS";
  TMDOAttribute& name = customers.GetAttributes().AddAttribute("", "peer", true);
  name.TableName = table.QualifiedName;
  name.SetFieldName("NAME");
  name.SetDataType(1);
  TRelation& relation = customers.GetTableRelations().AddTableRelation();
  relation.GetLeft().TableName = customers.Key() + "%CUSTOMERS";
  relation.GetLeft().FieldName = "ID";
  relation.GetRight().TableName = table.QualifiedName;
  relation.GetRight().FieldName = "ID";
  relation.Cardinality = "1-1";
}

const std::vector<LevelCase>& LevelCases() {
  static const std::vector<LevelCase> cases = {
      {"TotalsByCity", {"customers.city.city"}, {"sum(orders.quantity)"}, false,
       "select c.CITY, sum(o.QTY) from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID group by c.CITY"},
      {"SumAndCountByProduct", {"products.name"}, {"sum(orders.quantity)", "count(orders.id)"}, false,
       "select p.NAME, sum(o.QTY), count(o.ID) from ORDERS o join PRODUCTS p on p.ID = o.PRODUCT_ID group by p.NAME"},
      {"CountByCustomerKey", {"customers.customers.id"}, {"count(orders.id)"}, false,
       "select o.CUSTOMER_ID, count(o.ID) from ORDERS o group by o.CUSTOMER_ID"},
      {"CitiesAndProducts", {"customers.city.city", "products.name"}, {"max(orders.quantity)"}, false,
       "select c.CITY, p.NAME, max(o.QTY) from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "join PRODUCTS p on p.ID = o.PRODUCT_ID group by c.CITY, p.NAME"},
      {"DistinctCities", {"customers.city.city"}, {}, true, "select distinct CITY from CUSTOMERS"},
      {"CitiesGrouped", {"customers.city.city"}, {}, false, "select distinct CITY from CUSTOMERS"},
      {"TwoFactsUnderAnOuterSelect", {"customers.city.city"}, {"sum(orders.quantity)", "sum(returns.quantity)"}, false,
       "select c.CITY, sum(o.QTY), sum(o.QTY) from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID group by c.CITY",
       true},
      {"ProductsBoughtByTheSameCustomers", {"customers.bought"}, {"count(orders.id)"}, false,
       "select n.PRODUCT_ID, count(o.ID) from ORDERS o join CUSTOMERS c on c.ID = o.CUSTOMER_ID "
       "left join ORDERS n on n.CUSTOMER_ID = c.ID group by n.PRODUCT_ID",
       false, AddOrdersOfTheCustomer},
      // Every order counts, those without a customer of Lisboa under no name.
      {"OrdersOutsideTheJoinedCustomersStay", {"customers.peer"}, {"sum(orders.quantity)", "count(orders.id)"}, false,
       "select a.NAME, sum(o.QTY), count(o.ID) from ORDERS o "
       "left join CUSTOMERS c on c.ID = o.CUSTOMER_ID and c.CITY = 'Lisboa' "
       "left join CUSTOMERS a on a.ID = c.ID group by a.NAME",
       false, LeaveOutCustomersOutsideLisboa},
  };
  return cases;
}

struct GeneratedLevel {
  LevelCase level;
  TBackEnd back_end;
  std::string name;
};

void PrintTo(const GeneratedLevel& c, std::ostream* out) { *out << c.name; }

std::vector<GeneratedLevel> GeneratedLevels() {
  std::vector<GeneratedLevel> cases;
  for (TBackEnd back_end : {TBackEnd::kFirebird, TBackEnd::kPostgres})
    for (const LevelCase& c : LevelCases()) cases.push_back({c, back_end, std::string(c.name) + "_" + BackEndName(back_end)});
  return cases;
}

class LevelSelectRows : public ::testing::TestWithParam<GeneratedLevel> {
 protected:
  static void TearDownTestSuite() { SampleDatabases::CloseConnections(); }
  void SetUp() override {
    CacheClear();
    UseMetaStorage(universe_, TMDOMetaStorageDirect::CreateOn(std::string(QEL_SAMPLE_MDMETA) + "/"));
    universe_.LoadFromFile("sample.mdu");
    session_ = universe_.NewSession();
    level_.SetUniverse(&universe_);
    level_.SetSession(session_.get());
  }
  void TearDown() override { CacheClear(); }

  TMDUniverse universe_;
  std::unique_ptr<TMDSession> session_;
  TMDProcessor level_;
};

TEST_P(LevelSelectRows, AnswerTheRowsOfTheHandWrittenSql) {
  const GeneratedLevel& c = GetParam();
  ASSERT_EQ(SampleDatabases::Failure(c.back_end), "");
  if (c.level.returns) model_test::AddReturnsFact(universe_);
  if (c.level.setup != nullptr) c.level.setup(universe_);
  for (const std::string& text : c.level.dims) level_.AddDim().SetExpression(text);
  for (const std::string& text : c.level.facts) level_.AddFact().SetExpression(text);
  level_.Distinct = c.level.distinct ? 1 : 0;
  std::string select;
  try {
    level_.BuildSelect(level_, select);
  } catch (const Exception& e) {
    FAIL() << AnsiToUtf8(e.Message());
  }
  ScriptRunner runner(c.back_end);
  const mdq_diff::TRows expected = runner.Run(c.level.sql);
  mdq_diff::TRows generated;
  try {
    generated = runner.Run(select);
  } catch (const Exception& e) {
    FAIL() << AnsiToUtf8(e.Message()) << "\nscript:\n" << select;
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(mdq_diff::CompareRows(expected, generated, {}), "")
      << "seed " << SampleDatabases::Seed() << "\nscript:\n" << select;
}

// A text constant of a member reaches the database as one quoted literal: its quotes,
// comment marker and macro text come back as they were given, on both back ends.
TEST_F(LevelSelectRows, HostileTextConstantComesBackAsGiven) {
  level_.AddDim().SetExpression("\"O'Brien -- #set(x, 1) ${y} $T.z\"");
  level_.AddFact().SetExpression("count(orders.id)");
  std::string select;
  level_.BuildSelect(level_, select);
  for (TBackEnd back_end : {TBackEnd::kFirebird, TBackEnd::kPostgres}) {
    ASSERT_EQ(SampleDatabases::Failure(back_end), "");
    ScriptRunner runner(back_end);
    mdq_diff::TRows rows;
    try {
      rows = runner.Run(select);
    } catch (const Exception& e) {
      FAIL() << BackEndName(back_end) << ": " << AnsiToUtf8(e.Message()) << "\nscript:\n" << select;
    }
    ASSERT_EQ(rows.size(), 1u) << BackEndName(back_end);
    EXPECT_EQ(rows[0][0], "O'Brien -- #set(x, 1) ${y} $T.z") << BackEndName(back_end) << "\nscript:\n" << select;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LevelSelectRows, ::testing::ValuesIn(GeneratedLevels()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::test
