// Crosstabs and pivot joins on a real database: one row per group with first values, sums,
// counts and means, pivoted values spread over the #PIVOT source's columns (the catch-all
// column, cells that add up or join their texts), the captions field, the errors of a
// crosstab without groups or cross field, and a crosstab served as a pivot-join slave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "script/script_command.h"
#include "script/script_error.h"
#include "script_firebird/script_engine_fixture.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

using CrossRows = std::vector<std::vector<std::string>>;

class CrosstabTest : public ScriptEngineDbTest {
 protected:
  void SetUp() override {
    ScriptEngineDbTest::SetUp();
    conn_->Rollback();
    Exec("create table vendas (id integer not null primary key, g integer, mes integer,"
         " v integer, nome varchar(10))");
    Exec("create table meses (k integer not null primary key, t varchar(10))");
    for (const char* row : {"1, 1, 1, 1, 'a'", "2, 1, 2, 2, 'b'", "3, 1, 2, 3, 'c'",
                            "4, 2, 3, 4, 'x'", "5, 2, 9, 5, 'y'", "6, 2, 8, 6, 'w'",
                            "7, 3, 1, null, 'z'"}) {
      Exec(std::string("insert into vendas values (") + row + ")");
    }
    for (const char* row : {"1, 'Jan'", "2, 'Fev'", "3, 'Mar'"}) {
      Exec(std::string("insert into meses values (") + row + ")");
    }
    Exec("insert into clientes values (4, 'Zed')");
    conn_->StartTransaction();
  }

  static std::string Crosstab(const std::string& crossdata) {
    return "select g, nome, mes, v, #CROSS_SUM(v as total), #CROSS_COUNT(v as n),"
           " #CROSS_AVG(v as media) from vendas order by g, id #CROSSDATA(" + crossdata + ");\n"
           "select k, t from meses order by k #PIVOT(t, k, mes)";
  }
};

TEST_F(CrosstabTest, OneRowPerGroupWithItsAggregatesAndCaptions) {
  engine_->RunScript(Crosstab("v, (g)"));
  EXPECT_EQ(FieldNames(*engine_), (std::vector<std::string>{"G", "NOME", "MES", "V", "TOTAL", "N",
                                                            "MEDIA", "t"}));
  const std::string captions = "\"Jan\" \"Fev\" \"Mar\" \"*\"";
  // Feb of group 1 takes the last value; months 9 and 8 fall into "*", which adds them;
  // group 3's only value is null: it counts, adds nothing and has no mean.
  EXPECT_EQ(Rows(*engine_),
            (CrossRows{{"1", "a", "1", "\"1\" \"3\" \"\" \"\" ", "6", "3", "2", captions},
                       {"2", "x", "3", "\"\" \"\" \"4\" \"11\" ", "15", "3", "5", captions},
                       {"3", "z", "1", "\"\" \"\" \"\" \"\" ", "0", "1", "<null>", captions}}));
  EXPECT_EQ(engine_->GetFieldType(3), 1);
  EXPECT_EQ(engine_->GetFieldType(7), 1);
  EXPECT_EQ(engine_->GetFieldSize(7), 8192);
  // Read again from the start.
  engine_->First();
  EXPECT_EQ(Rows(*engine_, 1)[0][4], "6");
}

// The mean is that of the group's values: it carries nothing over from the group before.
TEST_F(CrosstabTest, TheMeanIsTheGroupsOwn) {
  engine_->RunScript(
      "select g, v, #CROSS_AVG(v as media) from vendas where g > 1 order by g, id #CROSSDATA((g))");
  EXPECT_EQ(Rows(*engine_), (CrossRows{{"2", "4", "5", "\"*\""}, {"3", "<null>", "<null>", "\"*\""}}));
}

struct PivotCase {
  const char* crossdata;
  int field;  // the pivoted field's index
  std::vector<std::string> cells;  // per group
  const char* captions;
};

void PrintTo(const PivotCase& c, std::ostream* os) { *os << c.crossdata; }

class PivotCellsTest : public CrosstabTest, public ::testing::WithParamInterface<PivotCase> {};

TEST_P(PivotCellsTest, ValuesLandInTheirCells) {
  const PivotCase& c = GetParam();
  engine_->RunScript(Crosstab(c.crossdata));
  const CrossRows rows = Rows(*engine_);
  ASSERT_EQ(rows.size(), c.cells.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][static_cast<size_t>(c.field)], c.cells[i]) << "group " << i + 1;
    EXPECT_EQ(rows[i].back(), c.captions);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, PivotCellsTest,
    ::testing::Values(
        // Cells that add: Feb of group 1 holds 2 + 3.
        PivotCase{"v, (g), F, T", 3,
                  {"\"1\" \"5\" \"\" \"\" ", "\"\" \"\" \"4\" \"11\" ", "\"\" \"\" \"\" \"\" "},
                  "\"Jan\" \"Fev\" \"Mar\" \"*\""},
        // No catch-all column: what matches no month is dropped.
        PivotCase{"v, (g), T", 3,
                  {"\"1\" \"3\" \"\" ", "\"\" \"\" \"4\" ", "\"\" \"\" \"\" "},
                  "\"Jan\" \"Fev\" \"Mar\" "},
        // Texts that meet in a cell are joined with "/".
        PivotCase{"nome, (g), F, TRUE", 1,
                  {"\"a\" \"b/c\" \"\" \"\" ", "\"\" \"\" \"x\" \"y/w\" ", "\"z\" \"\" \"\" \"\" "},
                  "\"Jan\" \"Fev\" \"Mar\" \"*\""}), test::NameBy(&PivotCase::crossdata));

// With a refresh field the columns are loaded again whenever its value changes: here each
// group sees the months up to its own number, the rest falling into "*".
TEST_F(CrosstabTest, ARefreshFieldReloadsTheColumnsPerGroup) {
  engine_->RunScript(
      "select :xt g, v, mes from vendas order by g, id #CROSSDATA(v, (g));\n"
      "select k, t from meses where k <= :xt.g order by k #PIVOT(t, k, mes, g)");
  const CrossRows rows = Rows(*engine_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], "\"1\" \"5\" ");
  EXPECT_EQ(rows[0].back(), "\"Jan\" \"*\"");
  EXPECT_EQ(rows[1][1], "\"\" \"\" \"15\" ");
  EXPECT_EQ(rows[1].back(), "\"Jan\" \"Fev\" \"*\"");
  EXPECT_EQ(rows[2][1], "\"\" \"\" \"\" \"\" ");
  EXPECT_EQ(rows[2].back(), "\"Jan\" \"Fev\" \"Mar\" \"*\"");
}

TEST_F(CrosstabTest, ARefreshFieldMustNotBeNull) {
  try {
    engine_->RunScript(
        "select :xt g, v, mes from vendas where g = 3 #CROSSDATA(v, (g));\n"
        "select k, t from meses #PIVOT(t, k, mes, v)");
    FAIL() << "a null refresh value passed";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), Ansi("Refresh Field \"v\" for command xt can´t be NULL"));
  }
}

TEST_F(CrosstabTest, WithoutGroupFieldsTheCrosstabFails) {
  try {
    engine_->RunScript(Crosstab("v"));
    FAIL() << "a crosstab without groups ran";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Group fields not specified in #crossdata");
  }
}

TEST_F(CrosstabTest, ACrossFieldThatIsNoFieldIsNamed) {
  try {
    engine_->RunScript(
        "select g, v from vendas order by g #CROSSDATA(v, (g));\n"
        "select k, t from meses #PIVOT(t, k, nada)");
    FAIL() << "a missing cross field passed";
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), Ansi("Campo nada não encontrado em (sem nome)"));
  }
}

// A crosstab slave of a pivot join: each master row meets its group's row; a master row
// without a group reads the slave as nulls.
TEST_F(CrosstabTest, ACrosstabServesAsAPivotJoinSlave) {
  engine_->RunScript(
      "select id, nome from clientes #PJMASTER(ID) order by id;\n"
      "select g, #CROSS_SUM(v as total), #CROSS_COUNT(v as n) from vendas order by g, id"
      " #CROSSDATA((g)) #PJSLAVE(G)");
  const CrossRows rows = Rows(*engine_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 5),
            (std::vector<std::string>{"1", "Ana", "1", "6", "3"}));
  EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].begin() + 5),
            (std::vector<std::string>{"2", "Caio", "2", "15", "3"}));
  EXPECT_EQ(std::vector<std::string>(rows[2].begin(), rows[2].begin() + 5),
            (std::vector<std::string>{"3", "Rui", "3", "0", "1"}));
  EXPECT_EQ(std::vector<std::string>(rows[3].begin(), rows[3].begin() + 5),
            (std::vector<std::string>{"4", "Zed", "<null>", "<null>", "<null>"}));
}

}  // namespace
}  // namespace qel::test
