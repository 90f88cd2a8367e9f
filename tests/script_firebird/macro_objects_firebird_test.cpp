// Macros that reach the database, on a real one: the procedures of a recursive query and a
// view made for a statement carry names unique to their request and are gone when it
// ends; a caller's quotes stay inside the literal they are written into.
#include <gtest/gtest.h>

#include "firebird/ib_connection_fixture.h"
#include "recordset/variant_convert.h"
#include "script/script_command.h"
#include "script/script_engine.h"

namespace qel::test {
namespace {

class MacroObjectsOnFirebird : public IBConnectionTest {
 protected:
  void SetUp() override {
    IBConnectionTest::SetUp();
    // The rows form a small tree: 2 and 3 are children of 1, and 4 is a child of 2. Row 5 names a
    // parent that doesn't exist, so it must stay out of any descent from 1.
    Exec("create table nodes (id integer not null primary key, parent integer, name varchar(40))");
    for (const char* row : {"insert into nodes values (1, null, 'root')",
                            "insert into nodes values (2, 1, 'O''Brien')",
                            "insert into nodes values (3, 1, 'c')",
                            "insert into nodes values (4, 2, 'd')",
                            "insert into nodes values (5, 9, 'other')"}) {
      Exec(row);
    }
    conn_ = Connect();
  }

  ComPtr<TqelCustomScriptEngine> NewEngine() {
    ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine());
    engine->SetConnection(conn_.Get());
    engine->SetDriverName("FIREBIRD");
    return engine;
  }

  // Prepares the command without running it. The tests run the returned text themselves, on the
  // connection the engine also uses, while the objects the macros made still exist.
  static std::string Expanded(TqelCustomScriptEngine& engine, const std::string& text) {
    TqelCommand* command = TqelCommand::Create(engine, -1);
    command->SetText(text);
    command->Prepare();
    return command->ExpandedText();
  }

  int64_t Count(const std::string& sql) { return std::stoll(Scalar(conn_.Get(), sql)); }

  // The commit ends the transaction that read the catalogue, so the next count starts afresh and
  // sees procedures dropped in between.
  int64_t TemporaryProcedures() {
    const int64_t n = Count(
        "select count(*) from rdb$procedures where rdb$procedure_name starting with 'TMP_R'");
    conn_->Commit();
    return n;
  }
};

// The first query is the seed and the second the step, in which #RECURSEPARAM(id) stands for the
// id of the row being descended from.
constexpr const char* kRecurse =
    "select id from #RECURSE((id integer, parent integer), "
    "'select id, parent from nodes where id = 1', "
    "'select n.id, n.parent from nodes n where n.parent = #RECURSEPARAM(id)')";

TEST_F(MacroObjectsOnFirebird, RecursiveQueriesUseProceduresOfTheirOwn) {
  auto first = NewEngine();
  auto second = NewEngine();
  const std::string a = Expanded(*first, kRecurse);
  const std::string b = Expanded(*second, kRecurse);
  ASSERT_NE(a.find("from TMP_RH_"), std::string::npos) << a;
  EXPECT_NE(a, b);  // two requests never share (or drop) each other's procedures
  // Each request makes two procedures, so the count goes from 4 to 2 to 0 as the engines shut down
  // one after the other.
  EXPECT_EQ(TemporaryProcedures(), 4);
  // The descendants of the seed row: 2, 3 and 4.
  EXPECT_EQ(Count("select count(*) from (" + a + ")"), 3);
  EXPECT_EQ(Count("select sum(id) from (" + b + ")"), 9);
  // Ends the transaction that ran the procedures before the engines drop them.
  conn_->Commit();
  first->Shutdown();
  EXPECT_EQ(TemporaryProcedures(), 2);
  second->Shutdown();
  EXPECT_EQ(TemporaryProcedures(), 0);
}

TEST_F(MacroObjectsOnFirebird, ViewsMadeForAStatement) {
  auto engine = NewEngine();
  const std::string sql =
      Expanded(*engine, "#CREATEVIEW(select id, n.name from nodes n where parent = 1) "
                        "select count(*) from #VIEWNAME()");
  EXPECT_NE(sql.find("TMP_VIEW_"), std::string::npos) << sql;
  EXPECT_EQ(Count(sql), 2);
  const std::string derived = Expanded(*engine, "select count(*) from #VIEW(select id from nodes)");
  // Here the query stays in the statement as a derived table, with the generated name as its
  // alias.
  EXPECT_NE(derived.find(") TMP_VIEW_"), std::string::npos) << derived;
  EXPECT_EQ(Count(derived), 5);
}

TEST_F(MacroObjectsOnFirebird, CallersQuotesStayInsideTheirLiteral) {
  auto engine = NewEngine();
  // The filter text holds a macro of its own, so the value of s is expanded inside the text that
  // #REPLACE brings in.
  engine->SetVariable("f", Variant(std::string("name = #REPLACET(s)")), 1);
  engine->SetVariable("s", Variant(std::string("O'Brien")), 1);
  EXPECT_EQ(Count(Expanded(*engine, "select count(*) from nodes where #REPLACE(f)")), 1);
  // If the first quote closed the literal, the condition would hold for all five rows; kept as one
  // value, it equals no name.
  engine->SetVariable("s", Variant(std::string("x' or '1'='1")), 1);
  EXPECT_EQ(Count(Expanded(*engine, "select count(*) from nodes where #REPLACE(f)")), 0);
  engine->SetVariable("s", Variant(std::string("O'B")), 1);
  // LIKE without a wildcard would not match O'Brien, so the single hit shows that the macro adds
  // one after the text.
  EXPECT_EQ(Count(Expanded(*engine, "select count(*) from nodes where name like #REPLACETR(s)")), 1);
}

}  // namespace
}  // namespace qel::test
