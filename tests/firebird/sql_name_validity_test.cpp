// The SQL names of query members are plain identifiers to Firebird: as column aliases
// (with and without "as") and as column names of a table.
#include <gtest/gtest.h>

#include "firebird/fb_fixture.h"
#include "multidim/query/sql_name_cases.h"

namespace qel::test {
namespace {

class SqlNameOnFirebird : public FbDatabaseTest {};

TEST_F(SqlNameOnFirebird, NamesServeAsAliasesAndColumns) {
  const std::vector<std::string> names = sql_name_test::NamesOfAwkwardTexts();
  EXPECT_NO_THROW(Exec(sql_name_test::SelectWithAliases(names, true, " from rdb$database")));
  EXPECT_NO_THROW(Exec(sql_name_test::SelectWithAliases(names, false, " from rdb$database")));
  EXPECT_NO_THROW(Exec(sql_name_test::CreateTableWithColumns("qel_names", names)));
  // The words themselves are refused, which is why the names never are one.
  EXPECT_ANY_THROW(Exec(sql_name_test::CreateTableWithColumns("qel_words", {"ORDER", "ROWS"})));
}

}  // namespace
}  // namespace qel::test
