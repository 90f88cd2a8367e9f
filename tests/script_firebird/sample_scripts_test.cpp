// The sample application's read-only scripts, as its library holds them, run by the
// script engine on a database made from the sample's schema and seed rows. (The scripts
// that draw counters, call other methods or need the caller's transaction are run end to
// end against the broker, in tests/e2e.)
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "contract/library_source.h"
#include "db/sql_statements.h"
#include "recordset/variant_convert.h"
#include "script_firebird/script_engine_fixture.h"

namespace qel::test {
namespace {

using Table = std::vector<std::vector<std::string>>;

std::string ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SampleScriptsTest : public ScriptEngineDbTest {
 protected:
  void SetUp() override {
    ScriptEngineDbTest::SetUp();
    conn_->Commit();
    for (const std::string& statement :
         SplitSqlStatements(ReadSource(std::string(QEL_SAMPLE_FOLDER) + "/schema.sql")))
      if (!IsCommitStatement(statement)) Exec(statement);
    conn_->StartTransaction();
    engine_->OnResolveVariable = [this](TqelCustomScriptEngine&, const std::string& name,
                                        bool& found, int32_t& kind, Variant& value) {
      const auto it = params_.find(name);
      if (it == params_.end()) return;
      found = true;
      kind = it->second.second;
      value = it->second.first;
    };
  }

  // The command text of the sample method "object.method".
  static std::string Script(const std::string& method) {
    TQELLibraryWriter writer;
    AddLibrarySource(writer, method,
                     ReadSource(std::string(QEL_SAMPLE_FOLDER) + "/library/" + method + ".script"));
    return writer.Entry(0).header.command_text;
  }

  Table Run(const std::string& method) {
    engine_->RunScript(Script(method));
    return Rows(*engine_);
  }

  // Parameter values by upper-case name, with their field kinds.
  std::map<std::string, std::pair<Variant, int32_t>> params_;
};

TEST_F(SampleScriptsTest, CustomersListedAllOrOfOneCity) {
  params_["CITY"] = {Variant::Null(), 1};
  EXPECT_EQ(Run("customers.list"),
            (Table{{"1", "Ana Souza", "Lisboa"}, {"2", "Bruno Lima", "Porto"}, {"3", "Carla Dias", "Lisboa"}}));
  params_["CITY"] = {Variant("Porto"), 1};
  EXPECT_EQ(Run("customers.list"), (Table{{"2", "Bruno Lima", "Porto"}}));
}

TEST_F(SampleScriptsTest, CustomerByKey) {
  params_["ID"] = {Variant(3), 3};
  EXPECT_EQ(Run("customers.get"), (Table{{"3", "Carla Dias", "Lisboa"}}));
  params_["ID"] = {Variant(99), 3};
  EXPECT_TRUE(Run("customers.get").empty());
}

TEST_F(SampleScriptsTest, ProductsAndOrdersOfACustomer) {
  EXPECT_EQ(Run("products.list"),
            (Table{{"1", "Notebook", "10"}, {"2", "Pen", "100"}, {"3", "Stapler", "2"}}));
  params_["CUSTOMER_ID"] = {Variant(1), 3};
  const Table orders = Run("orders.list");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0][0], "1");
  EXPECT_EQ(orders[1][1], "1");
}

TEST_F(SampleScriptsTest, RecentOrdersCarryTheirAgeInDays) {
  params_["REF"] = {Variant::Date(ParseDateTime("2026-02-20 15:30:00")), 11};
  EXPECT_EQ(Run("orders.recent"), (Table{{"2", "10"}, {"1", "46"}}));
}

// One row per customer with the quantities of each month, the total, the count and the
// mean; the months come from the second statement, whose own rows are not served.
TEST_F(SampleScriptsTest, OrdersPivotedByMonth) {
  params_["UNTIL"] = {Variant::Date(ParseDateTime("2026-04-01")), 11};
  engine_->RunScript(Script("orders.by_month"));
  EXPECT_EQ(FieldNames(*engine_),
            (std::vector<std::string>{"CUSTOMER_ID", "NAME", "ORDER_MONTH", "QTY", "TOTAL", "ORDERS",
                                      "MEAN", "MONTHS"}));
  const std::string months = "\"1\" \"2\" \"3\" ";
  EXPECT_EQ(Rows(*engine_),
            (Table{{"1", "Ana Souza", "1", "\"5\" \"1\" \"\" ", "6", "2", "3", months},
                   {"2", "Bruno Lima", "3", "\"\" \"\" \"1\" ", "1", "1", "1", months}}));
}

}  // namespace
}  // namespace qel::test
