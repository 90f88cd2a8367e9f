// Dictionary texts that hold statement separators, quotes, ";" and comment markers, on
// both back ends: a text that is data (a default, a check's message) is stored and read
// back as written; a name, a default of a column without text, an expression or a filter
// that would not stay one piece of its statement is refused before anything changes; and
// the bodies of views and procedures, SQL by their nature, run whole, their comments no
// more than comments and their quoted names as written. A table the texts
// try to drop (CANARY) stays, with its row, in every case.
#include <gtest/gtest.h>

#include <map>

#include "schema/column_types.h"
#include "schema/patcher_fixture.h"
#include "schema/table_evolution_fixture.h"
#include "schema/table_steps.h"

namespace qel::test {
namespace {

constexpr const char* kCanary =
    "table CANARY\n field ID type=3 flags=required\n index CANARY fields=ID flags=primary,unique\nend\n";

struct THostileCase {
  std::string name;
  std::string dictionary;  // besides CANARY
  bool refused;            // else stored as data
  std::string insert;      // a row the evolved schema takes (stored cases)
  std::string query;       // read back: the text as data
  std::string query_pg;    // instead of query on PostgreSQL
  std::string expected;
};

std::string Evo(const std::string& lines) {
  return "table EVO\n field ID type=3 flags=required\n" + lines +
         " index EVO fields=ID flags=primary,unique\nend\n";
}

std::vector<THostileCase> Cases() {
  const std::string drop = "DROP TABLE CANARY";
  return {
      {"CaretsInAStringDefault", Evo(" field NOTE type=1 size=60 default=\"x^" + drop + "^\"\n"),
       false, "insert into EVO(ID) values(1)", "select NOTE from EVO", "", "x^" + drop + "^"},
      {"QuotesInAStringDefault", Evo(" field NOTE type=1 size=60 default=\"it's '' x'\"\n"),
       false, "insert into EVO(ID) values(1)", "select NOTE from EVO", "", "it's '' x'"},
      {"StatementInAStringDefault",
       Evo(" field NOTE type=1 size=60 default=\"'); " + drop + "; --\"\n"), false,
       "insert into EVO(ID) values(1)", "select NOTE from EVO", "", "'); " + drop + "; --"},
      {"CommentMarkersInAStringDefault",
       Evo(" field NOTE type=1 size=60 default=\"a -- b /* c\"\n"), false,
       "insert into EVO(ID) values(1)", "select NOTE from EVO", "", "a -- b /* c"},
      {"LiteralAsAStringDefault", Evo(" field NOTE type=1 size=60 default=\"'a^b'\"\n"), false,
       "insert into EVO(ID) values(1)", "select NOTE from EVO", "", "a^b"},
      {"CaretInANumberDefault", Evo(" field QTY type=3 default=\"0^" + drop + "\"\n"), true, "", "", "", ""},
      {"StatementInANumberDefault", Evo(" field QTY type=3 default=\"1; " + drop + "\"\n"), true, "", "", "", ""},
      {"ExpressionAsADateDefault",
       Evo(" field DAY type=9 default=\"current_date) ; " + drop + " --\"\n"), true, "", "", "", ""},
      {"StatementInATableName", "table EVO;DROP\n field ID type=3\nend\n", true, "", "", "", ""},
      {"CaretInAFieldName", Evo(" field NOTE^DROP type=1 size=10\n"), true, "", "", "", ""},
      {"QuoteInAFieldName", Evo(" field \"NO\\\"TE\" type=1 size=10\n"), true, "", "", "", ""},
      {"StatementInAnIndexField",
       Evo(" field NOTE type=1 size=10\n index EVO_NOTE fields=\"NOTE); " + drop + "; --\"\n"), true, "", "", "", ""},
      {"CaretInAnIndexFilter",
       Evo(" field NOTE type=1 size=10\n index EVO_NOTE fields=NOTE filter=\" where 1=1^" + drop + "\"\n"),
       true, "", "", "", ""},
      {"StatementInAComputedExpression",
       Evo(" field QTY type=3\n field TWICE type=3 flags=computed default=\"QTY * 2); " + drop + "; --\"\n"),
       true, "", "", "", ""},
      {"StatementInACheckName",
       Evo(" field QTY type=3\n check C;DROP position=0 ba=0 dis=3 body=<<\n"
           "#CHECK(:NEW.QTY, :NEW.QTY < 0, 'x');\n>>\n"),
       true, "", "", "", ""},
      {"StatementInAViewName",
       Evo(" field QTY type=3\n") + "view V;DROP body=<<\ncreate view V (Q) as select QTY from EVO\n>>\nend\n",
       true, "", "", "", ""},
      {"StatementInAProcedureName",
       Evo(" field QTY type=3\n") + "procedure P^DROP body=<<\nselect 1\n>>\nend\n", true, "", "", "", ""},
      // A check's message is data: it reaches the database as a literal, whatever it holds.
      {"HostileCheckMessage",
       Evo(" field QTY type=3\n check EVO_CHK position=0 ba=0 dis=3 body=<<\n"
           "#CHECK(:NEW.QTY, :NEW.QTY < 0, 'a^b''c; -- " + drop + " /*');\n>>\n"),
       false, "insert into EVO(ID, QTY) values(1, 2)", "select ID, QTY from EVO", "", "1|2"},
      // Bodies of views and procedures are SQL: a "^" in their literals and comments stays.
      {"CaretsInAViewBody",
       Evo(" field QTY type=3\n") +
           "view V_EVO body=<<\ncreate view V_EVO (Q, T) as select QTY, 'a^b' from EVO\n>>\nend\n",
       false, "insert into EVO(ID, QTY) values(1, 2)", "select * from V_EVO", "", "2|a^b"},
      {"CaretsInAProcedureBody",
       Evo(" field QTY type=3\n") +
           "procedure P_EVO body=<<\n#IFDEF FIREBIRD\n"
           "create or alter procedure P_EVO returns (T varchar(10)) as\nbegin\n"
           "  T = 'a^b'; /* c^d */\n  suspend;\nend\n#IFDEF POSTGRES\n"
           "create or replace function p_evo() returns varchar as $$ select 'a^b'::varchar /* c^d */ $$ language sql\n"
           "#END\n>>\nend\n",
       false, "insert into EVO(ID, QTY) values(1, 2)", "select T from P_EVO", "select p_evo()", "a^b"},
      // Quotes in their comments are no literals; a view answers the names it declares,
      // quoted ones with their case and blanks.
      {"QuotesInTheCommentsOfAView",
       Evo(" field QTY type=3\n") +
           "view V_EVO body=<<\ncreate view V_EVO /* it's */ (Q, T) as\nselect QTY, 'x' /* it's */ "
           "from EVO -- it's\nwhere QTY > 0 -- it's \"\n>>\nend\n",
       false, "insert into EVO(ID, QTY) values(1, 2)", "select Q, T from V_EVO", "", "2|x"},
      {"QuotesInTheCommentsOfAProcedure",
       Evo(" field QTY type=3\n") +
           "procedure P_EVO body=<<\n#IFDEF FIREBIRD\n"
           "create or alter procedure P_EVO returns (T varchar(10)) as\n/* it's */\nbegin\n"
           "  T = 'a'; -- it's\n  suspend;\nend\n#IFDEF POSTGRES\n"
           "create or replace function p_evo() returns varchar as $$ select 'a'::varchar /* it's */ -- it's\n"
           "$$ language sql\n#END\n>>\nend\n",
       false, "insert into EVO(ID, QTY) values(1, 2)", "select T from P_EVO", "select p_evo()", "a"},
      {"DeclaredNamesOfAView",
       Evo(" field QTY type=3\n") +
           "view V_EVO body=<<\ncreate view V_EVO (N, TOTAL) as select count(*), sum(QTY) from EVO\n>>\nend\n",
       false, "insert into EVO(ID, QTY) values(1, 2)", "select N, TOTAL from V_EVO", "", "1|2"},
      {"QuotedMixedCaseNamesInAView",
       Evo(" field QTY type=3\n") +
           "view V_EVO body=<<\ncreate view V_EVO (\"Mixed Id\", QTY) as\n"
           "select ID as \"Mixed Id\", QTY from EVO\n>>\nend\n",
       false, "insert into EVO(ID, QTY) values(1, 2)", "select \"Mixed Id\", QTY from V_EVO", "", "1|2"},
      {"QuotedMixedCaseNamesInAViewWithoutAList",
       Evo(" field QTY type=3\n") +
           "view V_EVO body=<<\ncreate view V_EVO as select ID as \"Mixed Id\", QTY from EVO\n>>\nend\n",
       false, "insert into EVO(ID, QTY) values(1, 2)", "select \"Mixed Id\", QTY from V_EVO", "", "1|2"},
  };
}

struct THostileParam {
  TBackend backend;
  THostileCase hostile;
};

void PrintTo(const THostileParam& param, std::ostream* out) { *out << param.hostile.name; }

class HostileTextTest : public ::testing::TestWithParam<THostileParam> {
 protected:
  static void SetUpTestSuite() {
    SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); });
  }
  static void TearDownTestSuite() {
    SetPatcherTableSteps(nullptr);
    databases_.clear();
  }
  // A new Firebird file for each case; the PostgreSQL database is shared and its schema
  // made again.
  EvolutionDatabase& Database() {
    std::unique_ptr<EvolutionDatabase>& db = databases_[GetParam().backend];
    if (!db || GetParam().backend == TBackend::kFirebird)
      db = std::make_unique<EvolutionDatabase>(GetParam().backend);
    return *db;
  }
  static std::map<TBackend, std::unique_ptr<EvolutionDatabase>> databases_;
};

std::map<TBackend, std::unique_ptr<EvolutionDatabase>> HostileTextTest::databases_;

// The tables of the database, as the catalogue lists them.
std::string TableList(EvolutionDatabase& db) {
  return db.Rows(db.Backend() == TBackend::kPostgres
                     ? "select table_name from information_schema.tables where table_schema = "
                       "current_schema() order by 1"
                     : "select trim(rdb$relation_name) from rdb$relations where "
                       "coalesce(rdb$system_flag, 0) = 0 order by 1");
}

TEST_P(HostileTextTest, TextIsRefusedOrStoredAsData) {
  const THostileCase& c = GetParam().hostile;
  EvolutionDatabase& db = Database();
  ASSERT_EQ(db.Error(), "");
  const bool postgres = GetParam().backend == TBackend::kPostgres;
  if (postgres) {
    db.ExecDirect("drop schema public cascade");
    db.ExecDirect("create schema public");
  }
  PatcherRun start(kCanary, db.Alias());
  ASSERT_TRUE(start.Execute(false));
  db.Exec("insert into CANARY(ID) values(1)");
  const std::string before = TableList(db);
  PatcherRun run(kCanary + c.dictionary, db.Alias());
  const bool ok = run.Execute(false) && !run.Patcher().Errors();
  std::string messages;
  for (const TPatcherEvent& e : run.events) messages += "\n" + e.object + ": " + e.message;
  EXPECT_EQ(db.Rows("select ID from CANARY"), "1") << messages;
  if (c.refused) {
    EXPECT_FALSE(ok) << messages;
    EXPECT_NE(messages.find("recusado"), std::string::npos) << messages;
    EXPECT_EQ(TableList(db), before) << messages;
    return;
  }
  ASSERT_TRUE(ok) << messages;
  db.Exec(c.insert);
  EXPECT_EQ(db.Rows(postgres && !c.query_pg.empty() ? c.query_pg : c.query), c.expected);
  PatcherRun again(kCanary + c.dictionary, db.Alias());
  EXPECT_TRUE(again.Execute(false) && !again.Patcher().Errors());
  EXPECT_EQ(db.Rows("select ID from CANARY"), "1");
}

std::vector<THostileParam> Params() {
  std::vector<THostileParam> params;
  for (TBackend backend : {TBackend::kFirebird, TBackend::kPostgres})
    for (const THostileCase& c : Cases()) params.push_back({backend, c});
  return params;
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileTextTest, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<THostileParam>& info) {
                           return std::string(info.param.backend == TBackend::kFirebird
                                                  ? "Firebird_"
                                                  : "Postgres_") +
                                  info.param.hostile.name;
                         });

// A check message refused row on the evolved table: the rule's message reaches the client
// as written (upper case, as the rules are read).
TEST(HostileCheckMessageTest, MessageReachesTheClientAsWritten) {
  SetPatcherTableSteps([] { return std::make_unique<TPatcherTableSteps>(); });
  EvolutionDatabase db(TBackend::kFirebird);
  ASSERT_EQ(db.Error(), "");
  PatcherRun run(Evo(" field QTY type=3\n check EVO_CHK position=0 ba=0 dis=3 body=<<\n"
                     "#CHECK(:NEW.QTY, :NEW.QTY < 0, 'a^b''c; -- x /*');\n>>\n"),
                 db.Alias());
  ASSERT_TRUE(run.Execute(false));
  std::string refusal;
  try {
    db.Exec("insert into EVO(ID, QTY) values(1, -1)");
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  EXPECT_NE(refusal.find("a^b'c; -- x /*"), std::string::npos) << refusal;
  EXPECT_EQ(db.Rows("select count(*) from EVO"), "0");
  SetPatcherTableSteps(nullptr);
}

}  // namespace
}  // namespace qel::test
