// The SQL the object steps write, as text, for the dialects with no server here (SQL
// Server, Oracle) and the pieces every dialect shares: trigger statements, check
// triggers, view statements and the select of a view's dictionary text.
#include <gtest/gtest.h>

#include "schema/check_rules.h"
#include "schema/object_steps.h"
#include "schema/sql_text.h"
#include "schema/patcher_owned_objects.h"

namespace qel::test {
namespace {

// Position and body are fixed, so a case varies just the timing and the events.
TdicTriggerDef Trigger(const std::string& name, uint8_t ba, uint8_t dis) {
  return {name, ba, dis, kGeneratedTriggerPosition, "BEGIN END", ""};
}

// In the cases ba 0 is BEFORE and 1 is AFTER. For dis, 0 is delete, 2 is update and 3 is insert or
// update; 1 is insert, as the check triggers below show.
struct TriggerCase {
  const char* name;
  const char* dialect;
  uint8_t ba;
  uint8_t dis;
  const char* statement;
};

class TriggerStatementTest : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerStatementTest, NamesTimingAndEvents) {
  const TriggerCase& c = GetParam();
  EXPECT_EQ(TriggerStatement(c.dialect, "TAB", Trigger("T1", c.ba, c.dis)), c.statement);
}

// SQL Server gets FOR whether ba is 0 or 1, and a comma between events where Firebird has OR. For
// PostgreSQL and Oracle the result is an empty text, not an error.
INSTANTIATE_TEST_SUITE_P(
    Dialects, TriggerStatementTest,
    ::testing::Values(
        TriggerCase{"FirebirdInsertOrUpdate", "FIREBIRD", 0, 3,
                    "CREATE OR ALTER TRIGGER T1 FOR TAB BEFORE INSERT OR UPDATE AS \r\nBEGIN END"},
        TriggerCase{"FirebirdAfterDelete", "FIREBIRD", 1, 0,
                    "CREATE OR ALTER TRIGGER T1 FOR TAB AFTER DELETE AS \r\nBEGIN END"},
        TriggerCase{"SqlServerInsertUpdate", "MSSQL", 0, 3,
                    "CREATE OR ALTER TRIGGER T1 ON TAB FOR INSERT,UPDATE AS \r\nBEGIN END"},
        TriggerCase{"SqlServerUpdate", "MSSQL", 1, 2,
                    "CREATE OR ALTER TRIGGER T1 ON TAB FOR UPDATE AS \r\nBEGIN END"},
        TriggerCase{"PostgresMakesNone", "POSTGRES", 0, 1, ""},
        TriggerCase{"OracleMakesNone", "ORACLE", 0, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain identifier starts with a letter or underscore and goes on with letters, digits, "_" or
// "$". Blanks, quotes, dots, semicolons and dashes are refused, as is an empty name.
TEST(ObjectNames, OnlyPlainIdentifiersReachTheDdl) {
  EXPECT_TRUE(IsPlainIdentifier("T_1$X"));
  EXPECT_TRUE(IsPlainIdentifier("_x"));
  for (const char* bad : {"", "1T", "T; DROP TABLE X", "A B", "T\"", "T--", "a.b"}) {
    EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
  }
  // A bad table name throws before a statement is returned, even when the trigger's own name is
  // fine.
  EXPECT_THROW(TriggerStatement("FIREBIRD", "TAB; DROP TABLE TAB", Trigger("T1", 0, 1)),
               EqelObjectNameError);
  EXPECT_TRUE(IsBrokerObject("QELSYS_MUTEX"));
  EXPECT_FALSE(IsBrokerObject("CLIENTES"));
}

// The exception's name is the table plus the event, ITEM and INSERT, and the prescript creates it
// because the body refers to it. A rule with a select becomes a FOR loop into a declared variable,
// so a select without rows tests nothing; a rule without one is a bare IF. :NEW loses its colon,
// and the quote in D'AGUA is doubled to stay inside the literal.
TEST(CheckTriggers, FirebirdCheckRaisesItsNamedException) {
  const TdicCheckDef check{"ITEM_CHK", "", 0, 1, 0, ""};
  const TdicTriggerDef trigger = FirebirdCheckTrigger(
      "ITEM", check,
      {{"SELECT SALDO FROM ESTOQUE WHERE ID = :NEW.ID", "SALDO < :NEW.QTD", "SEM SALDO"},
       {"", ":NEW.QTD < 0", "QUANTIDADE NEGATIVA D'AGUA"}});
  EXPECT_EQ(trigger.PreScript, "CREATE OR ALTER EXCEPTION ITEM_INSERT 'BLOQUEADO INSERT NA ITEM'");
  EXPECT_EQ(trigger.Position, kGeneratedTriggerPosition);
  EXPECT_EQ(trigger.Body,
            "DECLARE VARIABLE SALDO INTEGER; \r\n"
            "BEGIN \r\n"
            "FOR SELECT SALDO FROM ESTOQUE WHERE ID = NEW.ID INTO SALDO DO \r\n"
            "   IF(SALDO < NEW.QTD) THEN \r\n"
            "      EXCEPTION ITEM_INSERT ( ' SEM SALDO');\r\n\r\n"
            "   IF(NEW.QTD < 0) THEN \r\n"
            "      EXCEPTION ITEM_INSERT ( ' QUANTIDADE NEGATIVA D''AGUA');\r\n\r\n"
            "END");
}

// SQL Server fires a trigger once per statement, even when no row was touched, hence the early
// return. The variable takes its name from the column, SALDO, and the alias S is dropped. INSERTED
// joins the FROM list because :NEW.ID became inserted.ID. A rule without a select asks whether
// some inserted row breaks it, as one statement may insert several.
TEST(CheckTriggers, SqlServerInsertCheckReturnsWhenNothingWasInserted) {
  const TdicCheckDef check{"ITEM_CHK", "", 1, 1, 0, ""};
  const TdicTriggerDef trigger = SqlServerCheckTrigger(
      check, {{"SELECT SALDO AS S FROM ESTOQUE WHERE ID = :NEW.ID", ":SALDO < 0", "SEM SALDO"},
              {"", ":NEW.QTD < 0", "NEGATIVA"}});
  EXPECT_EQ(trigger.PreScript, "");
  EXPECT_EQ(trigger.Body,
            "   declare @SALDO INTEGER;\r\n"
            "BEGIN \r\n"
            "\r\n   if not exists(select * from inserted) return \r\n"
            "   SELECT @SALDO=SALDO FROM ESTOQUE , INSERTED  WHERE ID = inserted.ID\r\n"
            "    IF(@SALDO < 0) \r\n"
            "    BEGIN\r\n"
            "         RAISERROR ('SEM SALDO',16,1);\r\n\r\n"
            "         ROLLBACK;\r\n"
            "    END\r\n\r\n"
            "       IF( exists( select * from inserted where inserted.QTD < 0)) \r\n"
            "       BEGIN \r\n"
            "          RAISERROR ('NEGATIVA',16,1);\r\n\r\n"
            "          ROLLBACK; \r\n"
            "       END \r\n"
            "END");
}

// The select names both :NEW and :OLD, so INSERTED and DELETED are both added. They go after
// ESTOQUE E and before INNER JOIN; at the end of the text they would fall behind the ON condition.
TEST(CheckTriggers, SqlServerJoinsTheTriggerTablesBeforeAnInnerJoin) {
  const TdicCheckDef check{"C", "", 1, 2, 0, ""};
  const TdicTriggerDef trigger = SqlServerCheckTrigger(
      check, {{"SELECT E.SALDO AS S FROM ESTOQUE E INNER JOIN LOJA L ON L.ID = E.LOJA WHERE "
               "E.ID = :NEW.ID AND E.ID = :OLD.ID",
               ":SALDO < 0", "M"}});
  EXPECT_NE(trigger.Body.find("SELECT @SALDO=E.SALDO FROM ESTOQUE E , INSERTED , DELETED INNER JOIN"),
            std::string::npos)
      << trigger.Body;
  // This check has dis 2, an update, and the early return on an empty inserted table is written
  // for the insert check above.
  EXPECT_EQ(trigger.Body.find("if not exists"), std::string::npos);
}

// The second value after the names is ba, here 0 for BEFORE, and SQL Server has no BEFORE
// triggers. The refusal is an exception with a message, not an empty text.
TEST(CheckTriggers, SqlServerRefusesABeforeCheck) {
  try {
    SqlServerCheckTrigger({"C", "", 0, 1, 0, ""}, {{"", ":NEW.QTD < 0", "M"}});
    // FAIL leaves the test at once, so a call that does not throw cannot pass as the expected
    // refusal.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("BEFORE no #check utilizando MSSQL"), std::string::npos);
  }
}

// Names come without their colon. :A appears in two conditions and is listed once, :NEW.X keeps
// its prefix, and :C is found though the text ends right after it.
TEST(CheckTriggers, ConditionVariablesAreSortedOnceEachAndToTheEnd) {
  EXPECT_EQ(ConditionVariables({":B < :A", "(:A*2) > :NEW.X", ":C"}),
            (std::vector<std::string>{"A", "B", "C", "NEW.X"}));
  // A name without a colon is no variable, and a colon followed by a blank names nothing.
  EXPECT_TRUE(ConditionVariables({"X > 0", ": < 1"}).empty());
}

// The name becomes the test's suffix, so it must be unique and made of letters and digits.
struct ViewCase {
  const char* name;
  const char* dialect;
  const char* sql;
  const char* statement;
};

class ViewStatementTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewStatementTest, CreatesOrReplacesAsTheDialectSays) {
  const ViewCase& c = GetParam();
  EXPECT_EQ(ViewStatement(c.dialect, "V_A", c.sql), c.statement);
}

// The double blank in "CREATE  OR ALTER" is part of the expected text: the words are put in after
// CREATE and its own blank stays. Oracle and PostgreSQL have no OR ALTER for views, so both forms
// of the input end as OR REPLACE there.
INSTANTIATE_TEST_SUITE_P(
    Dialects, ViewStatementTest,
    ::testing::Values(
        ViewCase{"AlterKept", "MSSQL", "CREATE OR ALTER VIEW V_A(ID) AS SELECT ID FROM A",
                 "CREATE OR ALTER VIEW V_A(ID) AS SELECT ID FROM A"},
        ViewCase{"PlainCreateAltered", "FIREBIRD", "CREATE VIEW V_A(ID) AS SELECT ID FROM A",
                 "CREATE  OR ALTER VIEW V_A(ID) AS SELECT ID FROM A"},
        ViewCase{"OracleReplaces", "ORACLE", "CREATE OR ALTER VIEW V_A(ID) AS SELECT ID FROM A",
                 "CREATE OR REPLACE VIEW V_A(ID) AS SELECT ID FROM A"},
        ViewCase{"PostgresReplaces", "POSTGRES", "CREATE VIEW V_A(ID) AS SELECT ID FROM A",
                 "CREATE OR REPLACE VIEW V_A(ID) AS SELECT ID FROM A"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty columns text means that the view declares no field list.
struct ViewTextCase {
  const char* name;
  const char* text;
  const char* columns;
  const char* select;
};

class ViewTextTest : public ::testing::TestWithParam<ViewTextCase> {};

// The declared fields and the select, in upper case outside literals and quoted names;
// comments are blanks to the script engine, whatever quotes they hold.
TEST_P(ViewTextTest, FieldsAndSelectAsTheEngineReadsThem) {
  const ViewTextCase& c = GetParam();
  const TViewText view = ReadViewText(c.text);
  EXPECT_EQ(view.columns, c.columns);
  EXPECT_EQ(view.select, c.select);
  EXPECT_EQ(ViewBody(c.text), c.select);
}

// A ")" inside a quoted name must not close the field list, and "--" inside a literal must not
// start a comment. A closed comment turns into one blank: 'x' is followed by three, its two
// neighbours and the comment's own. A line comment leaves its line break in place. A comment left
// open is copied as written, without upper case.
INSTANTIATE_TEST_SUITE_P(
    Texts, ViewTextTest,
    ::testing::Values(
        ViewTextCase{"FieldListAndAs", "create view V (A, b) as\r\nselect a, count(*) from t group by a",
                     "A, B", "SELECT A, COUNT(*) FROM T GROUP BY A"},
        ViewTextCase{"NoFieldList", "create view V as select count(*) from t", "", "SELECT COUNT(*) FROM T"},
        ViewTextCase{"SelectAlone", "select x from t", "", "SELECT X FROM T"},
        ViewTextCase{"QuotedNamesKeepTheirCase",
                     "create view V (\"Mixed Id)\", city) as select id as \"Mixed Id)\", city from t",
                     "\"Mixed Id)\", CITY", "SELECT ID AS \"Mixed Id)\", CITY FROM T"},
        ViewTextCase{"LiteralsStayAsWritten",
                     "create view V (A) as select a from t where city = 'Lisboa' and \"Mixed\" <> 'it''s'",
                     "A", "SELECT A FROM T WHERE CITY = 'Lisboa' AND \"Mixed\" <> 'it''s'"},
        ViewTextCase{"QuotesInComments",
                     "create view V /* it's (X) */ (A) as select a, 'x' /* it's */ from t -- it's\n"
                     "where b = '--' -- \"q\n",
                     "A", "SELECT A, 'x'   FROM T  \nWHERE B = '--'  \n"},
        ViewTextCase{"CommentLeftOpen", "select a /* it's", "", "SELECT A /* it's"}),
    [](const auto& info) { return std::string(info.param.name); });

// Quoted names go to the script engine as plain identifiers and come back as written;
// literals ("it's") and comments are no names.
TEST(ViewText, QuotedNamesAreHiddenFromTheEngineAndShownAgain) {
  std::vector<std::string> names;
  // The names are numbered from 0 in the order found. "a""b" is taken as two adjacent names, 1 and
  // 2; written back side by side they restore the doubled quote.
  const std::string hidden = HideQuotedNames(
      "SELECT ID AS \"Mixed Id\", 'say \"x\"' /* \"c\" */, \"a\"\"b\" FROM T -- \"d", names);
  EXPECT_EQ(hidden,
            "SELECT ID AS QELSYS_QUOTED_0_, 'say \"x\"' /* \"c\" */, QELSYS_QUOTED_1_QELSYS_QUOTED_2_ "
            "FROM T -- \"d");
  EXPECT_EQ(names, (std::vector<std::string>{"\"Mixed Id\"", "\"a\"", "\"b\""}));
  // The placeholder is found in lower case too, so text whose case has changed can still be
  // restored.
  EXPECT_EQ(ShowQuotedNames("select t.id as qelsys_quoted_0_, QELSYS_QUOTED_1_QELSYS_QUOTED_2_", names),
            "select t.id as \"Mixed Id\", \"a\"\"b\"");
  // A quote without its partner is left as it is. The call also empties the list of the three
  // names from before, so no stale number can be restored.
  EXPECT_EQ(HideQuotedNames("SELECT \"open", names), "SELECT \"open");
  EXPECT_TRUE(names.empty());
}

// Without a closing quote the rest of the text counts as literal and keeps its case.
TEST(ViewText, UpperCaseStopsAtAnOpenLiteral) {
  EXPECT_EQ(UpperOutsideQuotes("where x = 'open"), "WHERE X = 'open");
}

}  // namespace
}  // namespace qel::test
