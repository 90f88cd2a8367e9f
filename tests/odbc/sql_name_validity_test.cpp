// The SQL names of query members are plain identifiers to PostgreSQL: as column aliases
// (with and without "as") and as column names of a table.
#include <gtest/gtest.h>

#include "multidim/query/sql_name_cases.h"
#include "odbc/odbc_connection_fixture.h"

namespace qel::test {
namespace {

class SqlNameOnPostgres : public OdbcTest {};

TEST_F(SqlNameOnPostgres, NamesServeAsAliasesAndColumns) {
  const std::vector<std::string> names = sql_name_test::NamesOfAwkwardTexts();
  EXPECT_EQ(Scalar(sql_name_test::SelectWithAliases(names, true, "")), "1");
  EXPECT_EQ(Scalar(sql_name_test::SelectWithAliases(names, false, "")), "1");
  Exec("drop table if exists qel_names");
  EXPECT_NO_THROW(Exec(sql_name_test::CreateTableWithColumns("qel_names", names)));
  Exec("drop table if exists qel_names");
  // The words themselves are refused, which is why the names never are one.
  EXPECT_ANY_THROW(Exec(sql_name_test::CreateTableWithColumns("qel_words", {"ORDER", "LIMIT"})));
}

}  // namespace
}  // namespace qel::test
