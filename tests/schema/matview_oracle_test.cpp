// Oracle's materialized views as the statements the generator runs at once. No Oracle runs
// here, so a run without a server answers the probes and keeps the statements; the tests
// read them: the target table and its indexes (kept when the definition was applied and
// the table reads), the row triggers whose cursors read ":new." and ":old." in place of the
// source's alias, the retries of a refused trigger, and the reload.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "foundation/ansi.h"
#include "schema/dictionary_fixture.h"
#include "schema/matview_serverless_fixture.h"
#include "schema/materialized/oracle_trigger_generator.h"

namespace qel::test {
namespace {

// One view over ORDERS goes through the generator under the ORACLE driver, and the SQL it sends is
// compared as text. TServerlessRun takes the place of a connection: it keeps probes and statements
// in order, answers a probe with prepared columns and can refuse chosen statements a set number of
// times. A test sets those switches on run_ first, calls Generate, which builds a new dictionary,
// and then reads the lists. Expected texts are exact down to double blanks and line ends, so a
// change of spacing in the generator shows here too.
constexpr const char* kOracleProductQty = R"(
view V_PRODUCT_QTY materialized body=<<
[tables]
ORDERS
[relations]
ORDERS o
[fields]
o.PRODUCT_ID;group;PRODUCT_ID
sum(o.QTY);sum;QTY
[indexes]
QTY
>>
end
)";

// The changed row is already at hand in a row trigger, so the cursor reads dual instead of ORDERS
// and o. becomes :new. The update adds to the group's row, and the insert follows only when no row
// was found. With a total of 10 for a product, a new order of 5 makes it 15; for a product not yet
// present a row with 5 is inserted.
constexpr const char* kOracleInsertTrigger =
    "CREATE OR REPLACE TRIGGER I_V_PRODUCT_QTY_0_0 AFTER INSERT ON ORDERS FOR EACH ROW declare \r\n"
    "cursor i_select_cursor is select :new.PRODUCT_ID as PRODUCT_ID,sum(:new.QTY) as QTY from  "
    "dual o   group by :new.PRODUCT_ID;\r\nbegin\r\nfor i_select in i_select_cursor loop\r\n   "
    "update V_PRODUCT_QTY set QTY = QTY + i_select.QTY where (PRODUCT_ID=i_select.PRODUCT_ID);\r\n"
    " if not (sql%found) then\r\n insert into V_PRODUCT_QTY(PRODUCT_ID,QTY) "
    "values(i_select.PRODUCT_ID,i_select.QTY);\r\nend if;\r\nend loop;\r\nend;\r\n";

class MatViewOracleTest : public ::testing::Test {
 protected:
  // The answer to the column probe, from which the target's column types are taken: code 3 for
  // both columns becomes INTEGER in the create table statement. It has to be in place before
  // Generate is called.
  void SetUp() override { run_.answers = {{ProbedColumn("PRODUCT_ID", 3), ProbedColumn("QTY", 3)}}; }
  void Generate() {
    dictionary_ = DictionaryDefOf(std::string(kServerlessOrders) + kOracleProductQty);
    run_.Generate(*dictionary_, "", tables_);
  }
  // Compares whole statements, so a text that differs by a single blank counts as not run.
  bool Ran(const std::string& sql) const {
    return std::find(run_.statements.begin(), run_.statements.end(), sql) != run_.statements.end();
  }
  int Count(const std::string& sql) const {
    return static_cast<int>(std::count(run_.statements.begin(), run_.statements.end(), sql));
  }

  TServerlessRun run_{"ORACLE"};
  std::unique_ptr<TdicDatabaseDef> dictionary_;
  std::vector<std::string> tables_;
};

TEST_F(MatViewOracleTest, NewDefinitionMakesTheTableTriggersAndReloadInOrder) {
  Generate();
  // The condition 0=1 keeps rows from coming back: the query is sent only to learn the columns and
  // their types.
  EXPECT_EQ(run_.probes, std::vector<std::string>{
                             "select o.PRODUCT_ID as PRODUCT_ID,sum(o.QTY) as QTY from ORDERS o  "
                             "where 0=1  group by o.PRODUCT_ID"});
  // An assertion and not an expectation, because the slice of six below would run past the end of
  // a shorter list.
  ASSERT_GE(run_.statements.size(), 7u);
  // The order is part of the contract: the old table goes before the new one is made, the indexes
  // need the table, and a trigger is dropped before it is created. The unique index covers the
  // grouping column, so a group can have only one row.
  EXPECT_EQ(std::vector<std::string>(run_.statements.begin(), run_.statements.begin() + 6),
            (std::vector<std::string>{
                "drop table V_PRODUCT_QTY", "create table V_PRODUCT_QTY(PRODUCT_ID INTEGER,QTY INTEGER)",
                "create unique index idx_V_PRODUCT_QTY on V_PRODUCT_QTY(PRODUCT_ID)",
                "create index idx_0_V_PRODUCT_QTY on V_PRODUCT_QTY(QTY)",
                "DROP TRIGGER I_V_PRODUCT_QTY_0_0", kOracleInsertTrigger}));
  EXPECT_TRUE(Ran("DROP TRIGGER AU_V_PRODUCT_QTY_0_0"));
  // Delete and before-update share this body, which takes the old quantity out of its group: a
  // total of 20 with an old quantity of 5 becomes 15. There is no insert branch, since the old
  // row's group is expected to be there already.
  const std::string removed =
      "\r\ndeclare\r\n cursor i_select_cursor is \r\nselect :old.PRODUCT_ID as PRODUCT_ID,"
      "sum(:old.QTY) as QTY from  dual o    group by :old.PRODUCT_ID;\r\nbegin\r\n"
      "for i_select in i_select_cursor loop\r\n update V_PRODUCT_QTY set QTY = QTY - i_select.QTY "
      "where (PRODUCT_ID=i_select.PRODUCT_ID);\r\nend loop;\r\nend;\r\n";
  EXPECT_TRUE(Ran("CREATE OR REPLACE TRIGGER D_V_PRODUCT_QTY_0_0 BEFORE DELETE ON ORDERS FOR EACH ROW " +
                  removed));
  EXPECT_TRUE(Ran("CREATE OR REPLACE TRIGGER BU_V_PRODUCT_QTY_0_0 BEFORE UPDATE ON ORDERS FOR EACH ROW " +
                  removed));
  // The procedure has to exist before the last statement can call it. It empties the target first,
  // so rows already there are not counted twice or refused by the unique index.
  EXPECT_EQ(run_.statements[run_.statements.size() - 2],
            "create or replace procedure reload_V_PRODUCT_QTY as\r\nbegin\r\ndelete from "
            "V_PRODUCT_QTY;\r\ninsert into V_PRODUCT_QTY(PRODUCT_ID,QTY) select o.PRODUCT_ID as "
            "PRODUCT_ID,sum(o.QTY) as QTY from ORDERS o   group by o.PRODUCT_ID;\r\nend;");
  EXPECT_EQ(run_.statements.back(), "BEGIN reload_V_PRODUCT_QTY(); END;");
}

struct AppliedCase {
  const char* label;
  bool readable;
  bool has_rows;
  bool table_made;
  bool reloaded;
};

class MatViewOracleAppliedTest : public MatViewOracleTest,
                                 public ::testing::WithParamInterface<AppliedCase> {};

TEST_P(MatViewOracleAppliedTest, AppliedDefinitionKeepsAReadableTable) {
  // Marks the definition as applied by an earlier run, so that only the state of the table decides
  // what is done again.
  run_.applied = true;
  run_.readable = GetParam().readable;
  run_.has_rows = GetParam().has_rows;
  Generate();
  // An unreadable table is made anew and reloaded, a readable but empty one is only reloaded, and
  // a filled one is left as it is.
  EXPECT_EQ(Ran("create table V_PRODUCT_QTY(PRODUCT_ID INTEGER,QTY INTEGER)"), GetParam().table_made);
  EXPECT_EQ(Ran("BEGIN reload_V_PRODUCT_QTY(); END;"), GetParam().reloaded);
  // The triggers are replaced whatever the table's state.
  EXPECT_TRUE(Ran(kOracleInsertTrigger));
}

INSTANTIATE_TEST_SUITE_P(
    States, MatViewOracleAppliedTest,
    ::testing::Values(AppliedCase{"ReadableAndFilled", true, true, false, false},
                      AppliedCase{"ReadableAndEmpty", true, false, false, true},
                      AppliedCase{"Unreadable", false, false, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(MatViewOracleTest, RefusedTriggerIsTriedAgainUpToTwentyOneTimes) {
  run_.failing = {kOracleInsertTrigger};
  // Three refusals and then a success make four attempts.
  run_.failures_left = 3;
  Generate();
  EXPECT_EQ(Count(kOracleInsertTrigger), 4);

  run_.probes.clear();
  // The lists grow across calls, so without clearing them the attempts of the first part would be
  // added to the count below.
  run_.statements.clear();
  // The 21st refusal ends the retries and the exception reaches the caller. There is no 22nd
  // attempt.
  run_.failures_left = 21;
  EXPECT_THROW(Generate(), Exception);
  EXPECT_EQ(Count(kOracleInsertTrigger), 21);
}

TEST_F(MatViewOracleTest, FailingIndexNamesItsLine) {
  run_.failing = {"create index idx_0_V_PRODUCT_QTY on V_PRODUCT_QTY(QTY)"};
  // One refusal is enough for the error, so an index, unlike a trigger, is not tried again. The
  // message names the line from the [indexes] section and not the generated index name.
  run_.failures_left = 1;
  try {
    Generate();
    FAIL() << "no error";
  } catch (const EqelMatViewError& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Erro na criação do índice ") + "QTY");
  }
}

class OracleColumnTypeTest : public ::testing::TestWithParam<ColumnTypeCase> {};

TEST_P(OracleColumnTypeTest, MapsTheFieldTypeCode) {
  EXPECT_EQ(OracleColumnType(GetParam().code, GetParam().size), GetParam().type);
}

// The same size of 30 is passed throughout to show that only the text type uses it. A flag has a
// fixed length of 1, and Oracle has no separate time type, so a time becomes DATE.
INSTANTIATE_TEST_SUITE_P(
    Codes, OracleColumnTypeTest,
    ::testing::Values(ColumnTypeCase{"Text", 1, 30, "VARCHAR(30)"},
                      ColumnTypeCase{"Integer", 3, 30, "INTEGER"},
                      ColumnTypeCase{"Sum", 25, 30, "INTEGER"}, ColumnTypeCase{"Flag", 5, 30, "CHAR(1)"},
                      ColumnTypeCase{"Float", 7, 30, "DOUBLE PRECISION"},
                      ColumnTypeCase{"Time", 11, 30, "DATE"}, ColumnTypeCase{"Blob", 15, 30, "BLOB"},
                      ColumnTypeCase{"Memo", 16, 30, "CLOB"}, ColumnTypeCase{"Char", 23, 30, "CHAR"}),
    ColumnTypeCaseName);

// An unknown code stops generation instead of putting a guessed type into the create table
// statement.
TEST(OracleColumnType, RefusesUnknownCodes) { EXPECT_THROW(OracleColumnType(99, 0), EqelMatViewError); }

}  // namespace
}  // namespace qel::test
