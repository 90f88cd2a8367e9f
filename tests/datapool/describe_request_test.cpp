// DESCRIBE in scripts run by the broker's pipeline on a real database: tables by their
// metadata, the database's tables and views, a method's fields and parameters.
#include <gtest/gtest.h>

#include "datapool/method_call_fixture.h"

namespace qel::test {
namespace {

// Each test runs DESCRIBE through Probe, which turns the answer into one string of
// NAME|DATATYPE|SIZE rows, each ended by a semicolon, so a single comparison checks names, types,
// sizes and row order. Error sends the same request and keeps only the exception's text. Tables
// and views are created by the test itself; the methods come from the library that WriteLibrary
// puts in place, so it must run before a method is described.
class DescribeRequestTest : public MethodCallTest {
 protected:
  std::string Describe(const std::string& request) {
    return Probe(request, {{"NAME", 'A', 255}, {"DATATYPE", 'N', 8}, {"SIZE", 'N', 8}});
  }
  std::string Error(const std::string& request) {
    try {
      Describe(request);
    } catch (const std::exception& e) {
      return e.what();
    }
    // A marker that equals no expected message, so a request that wrongly succeeds fails the
    // comparison.
    return "(no error)";
  }
};

TEST_F(DescribeRequestTest, TableGivesOneRowPerFieldByItsUpperCaseName) {
  EXPECT_EQ(Describe("describe table items"), "ID|3|4;NAME|1|40;");
  EXPECT_EQ(Describe("DESCRIBE TABLE Items"), "ID|3|4;NAME|1|40;");
}

TEST_F(DescribeRequestTest, ObjectsListsTablesAndViewsButNotPrivateOnes) {
  Exec("create table orders(id integer, customer_id integer, name varchar(10))");
  Exec("create view order_names as select id, name from orders");
  // Has both id and name, so the HAVING list below would match it too; only its being private
  // keeps it out.
  Exec("create table tmp_scratch(id integer, name varchar(10))");
  const std::string all = Describe("describe objects");
  for (const char* row : {"ITEMS|0|0;", "ORDERS|0|0;", "ORDER_NAMES|0|0;", "QELSYS_MUTEX|0|0;"})
    EXPECT_NE(all.find(row), std::string::npos) << row << " in " << all;
  EXPECT_EQ(all.find("TMP_SCRATCH"), std::string::npos) << all;

  const std::string with_both = Describe("describe objects having id, name");
  // The lengths add up to 10 + 11 + 16 = 37; with the three searches below, this rules out a
  // further row without fixing the order.
  EXPECT_EQ(with_both.size(), std::string("ITEMS|0|0;ORDERS|0|0;ORDER_NAMES|0|0;").size())
      << with_both;
  for (const char* row : {"ITEMS|0|0;", "ORDERS|0|0;", "ORDER_NAMES|0|0;"})
    EXPECT_NE(with_both.find(row), std::string::npos) << row << " in " << with_both;
  EXPECT_EQ(Describe("describe objects having customer_id"), "ORDERS|0|0;");
}

TEST_F(DescribeRequestTest, MethodGivesItsFieldsOrItsParameters) {
  WriteLibrary();
  const std::string echo = library_ + ".calls.echo";
  EXPECT_EQ(Describe("describe transaction " + echo),
            "QTY|3|8;CODE|1|20;PRICE|6|15;FLAG|1|5;NOTE|1|40;");
  // FLAG differs between the two forms: 1|5 as a field, 5|1 as a parameter.
  EXPECT_EQ(Describe("describe transaction params " + echo),
            "QTY|3|8;CODE|1|20;PRICE|6|15;FLAG|5|1;NOTE|1|40;");
  EXPECT_EQ(Describe("describe transaction params " + library_ + ".calls.add"), "ID|3|8;NAME|1|40;");
  EXPECT_EQ(Describe("describe transaction " + library_ + ".calls.add"), "");
}

TEST_F(DescribeRequestTest, CountMismatchAndUnknownRequests) {
  const std::string mismatch = "Parameter count mismatch in macro DESCRIBE";
  EXPECT_EQ(Error("describe"), mismatch);
  EXPECT_EQ(Error("describe table"), mismatch);
  EXPECT_EQ(Error("describe table a b"), mismatch);
  EXPECT_EQ(Error("describe transaction"), mismatch);
  // An unknown word gives an empty answer, not the count mismatch.
  EXPECT_EQ(Describe("describe nothing at all"), "");
}

}  // namespace
}  // namespace qel::test
