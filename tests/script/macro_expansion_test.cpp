// Statements expanded by a script engine's command, without a database: optional
// conditions and WHERE, nested macros, bind parameters and literals, the return list,
// choosing text, and values that must not change what a statement does.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "recordset/adapter_fixtures.h"
#include "recordset/date_time.h"
#include "recordset/server_object_stubs.h"
#include "script/macro_evaluator.h"
#include "script/macro_kinds.h"
#include "script/script_command.h"
#include "script/script_engine.h"
#include "script/script_error.h"
#include "support/param_names.h"

namespace qel {
namespace {

// Gives each test its own engine, so variables and the driver name do not pass from one test to
// the next. Kept expansions and registered macro expanders are reached through free functions, not
// through the engine, so they outlive a test: one that counts or replaces them has to clear or
// restore them itself.
class MacroExpansion : public ::testing::Test {
 protected:
  // The driver name selects the dialect of the expanded text. A test may set another one halfway,
  // and the statements it prepares afterwards follow the new name.
  void SetUp() override {
    engine_ = ComPtr<TqelCustomScriptEngine>(new TqelCustomScriptEngine());
    engine_->SetDriverName("FIREBIRD");
  }
  // Runs while engine_ still holds its reference, because GoogleTest destroys the fixture's
  // members only after TearDown.
  void TearDown() override { engine_->Shutdown(); }

  // The kind matters most for null, which carries no type of its own: a null of kind 1 is written
  // as a varchar null and one of kind 3 as an integer null (see TypedLiteralsByKind).
  void Set(const std::string& name, const Variant& value, int32_t kind) {
    engine_->SetVariable(name, value, kind);
  }

  // Each call makes a new command, so options set by one statement cannot show up in the next.
  // Expansion happens in Prepare, and its errors pass through here to the test.
  TqelCommand& Prepared(const std::string& text) {
    TqelCommand* command = TqelCommand::Create(*engine_, -1);
    command->SetText(text);
    command->Prepare();
    return *command;
  }

  // The expanded statement with runs of blanks made one.
  std::string Expand(const std::string& text) {
    // Reading word by word also drops line breaks and blanks at both ends. It treats quoted
    // literals the same way, so a test about blanks inside a literal has to look at ExpandedText
    // itself.
    std::istringstream words(Prepared(text).ExpandedText());
    std::string word;
    std::string out;
    while (words >> word) out += (out.empty() ? "" : " ") + word;
    return out;
  }

  ComPtr<TqelCustomScriptEngine> engine_;
};

// The inner result becomes the outer macro's argument. MSSQL's #ROUND adds a coalesce of its own,
// which is why two of them stand around x there, while INTRBASE writes #NULL_TO_Z as z(x).
TEST_F(MacroExpansion, MacrosNestInsideArguments) {
  EXPECT_EQ(Expand("select #ROUND(#NULL_TO_Z(x),2) from t"), "select round(coalesce(x,0),2) from t");
  engine_->SetDriverName("MSSQL");
  EXPECT_EQ(Expand("select #ROUND(#NULL_TO_Z(x),2) from t"),
            "select round(coalesce(coalesce(x,0),0),2) from t");
  engine_->SetDriverName("INTRBASE");
  EXPECT_EQ(Expand("select #ROUND(#NULL_TO_Z(x),2) from t"), "select round(z(x),2) from t");
}

TEST_F(MacroExpansion, ErrorsOfFunctionMacrosReachTheCaller) {
  try {
    Expand("select #MOD(a,) from t");
    // Without this line the test would pass when nothing is thrown, since the check on the message
    // is only in the handler.
    FAIL();
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "Error in macro #MOD: parameter count mismatch");
  }
}

// A false flag means that the variable exists and is null, not that it is missing. A name that was
// not set at all is an error, as UnknownNamesAreReported shows.
struct OptionalCase {
  const char* statement;
  bool x_set;
  bool y_set;
  const char* expected;
};

void PrintTo(const OptionalCase& c, std::ostream* os) { *os << c.statement; }

class OptionalConditions : public MacroExpansion,
                           public ::testing::WithParamInterface<OptionalCase> {};

TEST_P(OptionalConditions, VanishWithTheirNullValues) {
  const OptionalCase& c = GetParam();
  // The 5 and 6 do not appear in any expected text: the statement keeps :x and :y as bind
  // parameters, and the values only decide whether their groups stay.
  Set("x", c.x_set ? Variant(int32_t{5}) : Variant::Null(), 3);
  Set("y", c.y_set ? Variant(int32_t{6}) : Variant::Null(), 3);
  EXPECT_EQ(Expand(c.statement), c.expected);
}

// The rows with four groups show how brackets and connectors depend on their neighbours. With x
// null and y set, "[a = :x]" goes and the OR after it has nothing to join, so "( b = :y )" is
// left. With both null the brackets enclose nothing and vanish with their AND. When no condition
// is left, WHERE goes too, but a following "order by" stays.
INSTANTIATE_TEST_SUITE_P(
    AndWhere, OptionalConditions,
    ::testing::Values(
        OptionalCase{"select * from t where a = 1 [AND b = :x]", false, false,
                     "select * from t WHERE a = 1"},
        OptionalCase{"select * from t where a = 1 [AND b = :x]", true, false,
                     "select * from t WHERE a = 1 AND b = :x"},
        OptionalCase{"SELECT * FROM t WHERE [a = :x]", false, false, "SELECT * FROM t"},
        OptionalCase{"SELECT * FROM t WHERE [a = :x]", true, false, "SELECT * FROM t WHERE a = :x"},
        OptionalCase{"select * from t WHERE a = 1 AND [b = :y]", false, false,
                     "select * from t WHERE a = 1"},
        OptionalCase{"select * from t where [a = :x] and b = 2", false, false,
                     "select * from t WHERE b = 2"},
        OptionalCase{"select * from t where [a = :x] order by a", false, false,
                     "select * from t order by a"},
        OptionalCase{"select * from t where c = 0 [AND (] [a = :x] [OR b = :y] [)]", true, true,
                     "select * from t WHERE c = 0 AND( a = :x OR b = :y )"},
        OptionalCase{"select * from t where c = 0 [AND (] [a = :x] [OR b = :y] [)]", false, true,
                     "select * from t WHERE c = 0 AND( b = :y )"},
        OptionalCase{"select * from t where c = 0 [AND (] [a = :x] [OR b = :y] [)]", true, false,
                     "select * from t WHERE c = 0 AND( a = :x )"},
        OptionalCase{"select * from t where c = 0 [AND (] [a = :x] [OR b = :y] [)]", false, false,
                     "select * from t WHERE c = 0"},
        OptionalCase{"select * from t where [(] [a = :x] [OR b = :y] [)]", false, false,
                     "select * from t"},
        OptionalCase{"select * from t where [a = :x] [AND b = :y]", false, true,
                     "select * from t WHERE b = :y"},
        OptionalCase{"select * from t where a in (1) [and b in]", false, false,
                     "select * from t WHERE a in (1)"},
        OptionalCase{"select * from t where a = 1 #OPTIONAL(AND b = :x)", false, false,
                     "select * from t WHERE a = 1"}), test::NameBy(&OptionalCase::statement));

// A connector needs a condition on both sides, so one at the start or the end of the clause is
// removed. Empty brackets count as no condition, and the WHERE goes with them.
TEST_F(MacroExpansion, WhereDropsADanglingConnector) {
  EXPECT_EQ(Expand("select * from t where and a = 1"), "select * from t WHERE a = 1");
  EXPECT_EQ(Expand("select * from t where a = 1 or"), "select * from t WHERE a = 1");
  EXPECT_EQ(Expand("select * from t where ()"), "select * from t");
}

// The place of the macro picks the mode, not its argument: the same #REPLACET(x) gives a cast
// parameter in a query, a bare :x after #CALL and the literal 7 inside a replaced value. The colon
// before the name is optional.
TEST_F(MacroExpansion, ReplaceTInItsThreeModes) {
  Set("x", Variant(int32_t{7}), 3);
  Set("s", Variant(std::string("O'Brien")), 1);
  // A bind parameter cast to the value's type.
  EXPECT_EQ(Expand("select * from t where id = #REPLACET(x)"),
            "select * from t WHERE id = COALESCE(CAST(:x AS INT),NULL)");
  EXPECT_EQ(Expand("select * from t where n = #REPLACET(:s)"),
            "select * from t WHERE n = COALESCE(CAST(:s AS VARCHAR(1000)),NULL)");
  // After #CALL: the parameter alone.
  EXPECT_EQ(Expand("#CALL p(#REPLACET(x))"), "#CALL p(:x)");
  // Inside a replaced value: a typed literal, its quotes doubled.
  Set("f", Variant(std::string("n = #REPLACET(s) and id = #REPLACET(x)")), 1);
  EXPECT_EQ(Expand("select * from t where #REPLACE(f)"),
            "select * from t WHERE n = 'O''Brien' and id = 7");
}

// The value is expanded in the dialect in force when the statement is prepared, so changing the
// driver name changes the result without setting f again.
TEST_F(MacroExpansion, ReplaceExpandsTheValueAsScript) {
  Set("f", Variant(std::string("#DAY(d)")), 1);
  EXPECT_EQ(Expand("select #REPLACE(f) from t"), "select EXTRACT(DAY FROM d) from t");
  engine_->SetDriverName("MSSQL");
  EXPECT_EQ(Expand("select #REPLACE(f) from t"), "select Day(d) from t");
  Set("e", Variant::Null(), 1);
  EXPECT_EQ(Expand("select * from t where a = 1 [and b = #REPLACE(e)]"), "select * from t WHERE a = 1");
}

TEST_F(MacroExpansion, AReplaceValueThatNamesItselfIsAnError) {
  Set("f", Variant(std::string("#REPLACE(f)")), 1);
  try {
    Expand("select #REPLACE(f) from t");
    FAIL();
  } catch (const EqelScriptError& e) {
    EXPECT_NE(e.Message().find("names itself"), std::string::npos) << e.Message();
  }
  // Two values naming each other.
  Set("a", Variant(std::string("x + #REPLACE(b)")), 1);
  // Here a leads to b and b back to a, so comparing a value only with itself would not find the
  // loop.
  Set("b", Variant(std::string("#REPLACE(a)")), 1);
  EXPECT_THROW(Expand("select #REPLACE(a) from t"), EqelScriptError);
  // A value may use another value once.
  Set("c", Variant(std::string("#REPLACE(g) + 1")), 1);
  // A chain without a return is allowed: c uses g, g uses neither, and both are expanded to the
  // end.
  Set("g", Variant(std::string("#ABS(n)")), 1);
  EXPECT_EQ(Expand("select #REPLACE(c) from t"), "select abs(n) + 1 from t");
}

TEST_F(MacroExpansion, AReplaceValueMayNotChangeOptionsFiltersOrObjects) {
  // The values cover options, created objects, variables and second statements, first written
  // openly and then nested in #IF or #VIEW, where a look at the outer text alone would miss them.
  for (const char* value : {"x #NOFILTER()", "x #RPL(no)", "x #NOFILTER_SESSION(a)",
                            "x #CREATEVIEW(select a from t)", "x #TOP(1)", "x #SET(v, 1)",
                            "x #RECURSE((a int), 's', 't')", "x #NOERROR()",
                            "x; select #NOFILTER() a from t", "1; delete from t",
                            "#IF(a, 1, 2)", "x #IF(1 = 1) delete from t", "select:other a",
                            "#VIEW(select #NOFILTER() a from t)", "#VIEW(select a from t #RPL(no))",
                            "#VIEW(select #CREATEVIEW(select a from t) a from t)"}) {
    Set("f", Variant(std::string(value)), 1);
    // Created here and not through Prepared, because Prepare throws before Prepared could return
    // the command, and the checks below need it.
    TqelCommand* command = TqelCommand::Create(*engine_, -1);
    command->SetText("select #REPLACE(f) from t");
    EXPECT_THROW(command->Prepare(), EqelScriptError) << value;
    // The exception alone does not prove enough: an option applied before the throw would remain
    // on the command, so each is checked to be still at its default.
    EXPECT_FALSE(command->options.no_filter_all) << value;
    EXPECT_EQ(command->options.replication, 0) << value;
    EXPECT_EQ(command->row_limit, 0) << value;
  }
}

// A level of a multidimensional query is kept as a derived table and read through
// #REPLACE; its statement is held to the same limits as the value itself (above), but
// may name itself.
TEST_F(MacroExpansion, AReplaceValueMayHoldADerivedTable) {
  Set("v", Variant(std::string("#VIEW(select:level_1 #NULL_TO_Z(a) as a from t)")), 1);
  EXPECT_EQ(Expand("select x.a from #REPLACE(v) x"), "select x.a from (select coalesce(a,0) as a from t) x");
  // The name level_1 belongs to the derived table. It must not become the name of the outer
  // command, which has none.
  EXPECT_EQ(Prepared("select x.a from #REPLACE(v) x").Name(), "");
}

TEST_F(MacroExpansion, UserTextsDoubleTheirQuotes) {
  ComPtr<test::StubInput> input(new test::StubInput());
  input->user_name = "O'Brien";
  // Doubling each quote keeps the whole text one literal, so its "or" remains data and adds no
  // condition to the statement.
  input->user_group = "sales' or '1'='1";
  input->workstation_id = "pc'1";
  engine_->SetInput(input.Get());
  EXPECT_EQ(Expand("select * from t where u = #USER() and g = #USERGROUP() and w = #WSID()"),
            "select * from t WHERE u = 'O''Brien' and g = 'sales'' or ''1''=''1' and w = 'pc''1'");
  Set("s", Variant(std::string("O'Brien")), 1);
  // #REPLACETR puts the % inside the literal, after the text. Unlike #REPLACET it gives a literal
  // both directly in a query and inside a replaced value, so the two checks below expect the same
  // text.
  Set("f", Variant(std::string("#REPLACETR(s)")), 1);
  EXPECT_EQ(Expand("select * from t where n like #REPLACETR(s)"),
            "select * from t WHERE n like 'O''Brien%'");
  EXPECT_EQ(Expand("select * from t where n like #REPLACE(f)"),
            "select * from t WHERE n like 'O''Brien%'");
}

TEST_F(MacroExpansion, TypedLiteralsByKind) {
  Set("n", Variant::Null(), 1);
  Set("m", Variant::Null(), 3);
  Set("b", Variant(true), 5);
  // The literal puts the month first. Day 17 cannot be read as a month, so an exchange of the two
  // would show in the result.
  Set("d", Variant::Date(EncodeDate(2024, 2, 17) + EncodeTime(10, 20, 30, 0)), 11);
  Set("r", Variant(2.5), 6);
  // The macros go through f because #REPLACET writes literals only inside a replaced value;
  // directly in the select it would give bind parameters.
  Set("f", Variant(std::string("#REPLACET(n),#REPLACET(m),#REPLACET(b),#REPLACET(d),#REPLACET(r)")), 1);
  EXPECT_EQ(Expand("select #REPLACE(f) from t"),
            "select cast(null as varchar(1)),cast(null as integer),'T','02/17/2024 10:20:30',2.5 from t");
  EXPECT_EQ(Expand("select #REPLACETR(n) from t"), "select cast(null as varchar(1)) from t");
}

TEST_F(MacroExpansion, ReturnFillsTheReturnList) {
  // #RETURN(ID) also changes the insert: the column ID and a parameter :ID are put before the ones
  // that were written.
  TqelCommand& command = Prepared("insert into t (a) values (:a) #RETURN(ID)");
  ASSERT_EQ(command.ReturnList().size(), 1u);
  EXPECT_EQ(command.ReturnList()[0].text, "ID");
  std::istringstream words(command.ExpandedText());
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  EXPECT_EQ(out, "insert into t (ID,a) values (:ID,:a)");
  TqelCommand& two = Prepared("insert into t (a) values (1) #RETURN(ID, CODE AS C)");
  ASSERT_EQ(two.ReturnList().size(), 2u);
  EXPECT_EQ(two.ReturnList()[1].text, "CODE AS C");
}

TEST_F(MacroExpansion, CommandOptions) {
  TqelCommand& c = Prepared("select #TOP(5) #PRIVATE() #NOERROR() #FETCHALL() #RPL(no) a from t");
  EXPECT_EQ(c.row_limit, 5);
  EXPECT_TRUE(c.options.is_private);
  EXPECT_TRUE(c.options.trap_errors);
  EXPECT_TRUE(c.options.fetch_all);
  EXPECT_EQ(c.options.replication, 4);
  // Names given to #NOFILTER are collected in a list, without the blanks after the commas. Without
  // arguments the macro sets no_filter_all instead.
  TqelCommand& f = Prepared("select #NOFILTER(EMPRESA, FILIAL) a from t");
  EXPECT_EQ(f.options.no_filter_names, (std::vector<std::string>{"EMPRESA", "FILIAL"}));
  EXPECT_TRUE(Prepared("select #NOFILTER() a from t").options.no_filter_all);
  try {
    Prepared("select #RPL(sometimes) a from t");
    FAIL();
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to macro #RPL (sometimes)");
  }
}

TEST_F(MacroExpansion, SelectChoosesByValue) {
  Set("k", Variant(int32_t{2}), 3);
  // A quoted result is script text: its quotes go, its macros expand.
  EXPECT_EQ(Expand("select #SELECT(k, 1, 'x.a', 2, '#ABS(x.b)') from t"), "select abs(x.b) from t");
  EXPECT_EQ(Expand("select #SELECT(k, 1, {x.a}, 2, {x.b}) from t"), "select x.b from t");
  // No listed value is 3 now. Without an ELSE that is an error and not an empty text, which would
  // leave a broken select list.
  Set("k", Variant(int32_t{3}), 3);
  try {
    Expand("select #SELECT(k, 1, 'a', 2, 'b') from t");
    FAIL();
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "Error in macro #SELECT: value of parameter k, not found in list");
  }
  EXPECT_EQ(Expand("select #SELECT(k, 1, 'a', 2, 'b', ELSE, 'z') from t"), "select z from t");
}

// A first argument in parentheses is evaluated as an expression, and its result is looked up among
// TRUE and FALSE. With k = 3, k > 2 picks {big} and k < 2 picks {small}.
TEST_F(MacroExpansion, SelectOnAnExpression) {
  Set("k", Variant(int32_t{3}), 3);
  EXPECT_EQ(Expand("select #SELECT((k > 2), TRUE, {big}, FALSE, {small}) from t"), "select big from t");
  EXPECT_EQ(Expand("select #SELECT((k < 2), TRUE, {big}, FALSE, {small}) from t"),
            "select small from t");
}

// Unlike #SELECT, which chooses while expanding, this leaves the choice to the database, so x may
// be a column. An else alone is refused because an SQL case needs at least one when.
TEST_F(MacroExpansion, TranslateBuildsACase) {
  EXPECT_EQ(Expand("select #TRANSLATE(x, 1, 'a', 2, 'b') from t"),
            "select case x when 1 then 'a' when 2 then 'b' end from t");
  EXPECT_EQ(Expand("select #TRANSLATE(x, 1, 'a', else, 'z') from t"),
            "select case x when 1 then 'a' else 'z' end from t");
  try {
    Expand("select #TRANSLATE(x, else, 0) from t");
    FAIL();
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "#translate can't have an else without other conditions");
  }
}

// Conditions whose parameter is null drop out, and those left are joined in one pair of brackets.
// With none left the bare brackets stay in a select list, but in a WHERE they count as no
// condition.
TEST_F(MacroExpansion, OrKeepsConditionsWithValues) {
  Set("x", Variant::Null(), 3);
  Set("y", Variant(int32_t{1}), 3);
  EXPECT_EQ(Expand("select * from t where #OR('a = :x', 'b = :y')"), "select * from t WHERE (b = :y)");
  Set("y", Variant::Null(), 3);
  EXPECT_EQ(Expand("select #OR('a = :x', 'b = :y') from t"), "select () from t");
  // An empty group takes its WHERE with it.
  EXPECT_EQ(Expand("select * from t where #OR('a = :x', 'b = :y')"), "select * from t");
}

TEST_F(MacroExpansion, TimeMakesTheScriptValueDependent) {
  Expand("select #DAY(d) from t");
  EXPECT_TRUE(engine_->Reuse());
  // Only the 12 characters of "select cast(" are compared, because the current time follows them.
  // That time is fixed in the text, which is why Reuse turns false.
  EXPECT_EQ(Expand("select #TIME() from t").substr(0, 12), "select cast(");
  EXPECT_FALSE(engine_->Reuse());
}

TEST_F(MacroExpansion, AnOccurrenceAskingForPassesStopsAfterTheTenth) {
  int calls = 0;
  // The expander holds a reference to the local counter, so it has to be replaced before this test
  // returns. The registration is not tied to the engine and would otherwise still be called in
  // later tests.
  RegisterMacroExpander(kMacroCrossFirstFld, [&calls](TqelEvaluator&, TqelMacro& macro) {
    ++calls;
    macro.expanded = false;  // asks for another pass
    return std::string("x");
  });
  const std::string out = Expand("update t set a = #CROSS_FIRST_FLD(a), b = #ABS(n)");
  RegisterMacroExpander(kMacroCrossFirstFld, {});
  EXPECT_EQ(calls, 10);
  // The others were replaced all the same, the stubborn one left as written.
  EXPECT_EQ(out, "update t set a = #CROSS_FIRST_FLD(a), b = abs(n)");
}

TEST_F(MacroExpansion, TextsWithoutStatementsBecomeEmpty) {
  for (const char* text : {"", "   ", "// a note\n", "/* a note */"}) {
    // The inner check sits inside the outer one so that an exception is reported for its own text
    // and the loop goes on to the others.
    EXPECT_NO_THROW(EXPECT_EQ(Expand(text), "")) << "[" << text << "]";
  }
  EXPECT_EQ(Expand("select a /* note */ from t"), "select a from t");
}

TEST_F(MacroExpansion, MakeListSlicesARecordset) {
  auto data = testing::AdapterOver({{"ID", 'N', 0}, {"NAME", 'A', 40}});
  data->Recordset().AppendValues({1, "a"});
  data->Recordset().AppendValues({2, "x\") or (\"1\"=\"1"});
  data->Recordset().AppendValues({3, "c"});
  data->First();
  Set("rs", Variant::Interface(static_cast<IqelData*>(data.Get())), 29);
  // Prepared is used and not Expand because more_values is read from the command. With a limit of
  // 2 the list ends at ID 2, and the flag tells that row 3 is still to come.
  TqelCommand& first = Prepared("select * from t where id in #MAKELIST(rs, ID, 2)");
  EXPECT_NE(first.ExpandedText().find("WHERE id in (1,2) "), std::string::npos) << first.ExpandedText();
  EXPECT_TRUE(first.options.more_values);
  // Goes back to the first row, so that the next list, which expects all three names, does not
  // depend on where the two-row list left the recordset.
  data->First();
  // Text values are double-quoted literals whose inner quotes are doubled.
  EXPECT_EQ(Expand("select * from t where n in #MAKELIST(rs, NAME)"),
            "select * from t WHERE n in (\"a\",\"x\"\") or (\"\"1\"\"=\"\"1\",\"c\")");
  Set("none", Variant::Null(), 29);
  EXPECT_EQ(Expand("select * from t where a = 1 [and id in #MAKELIST(none, ID)]"),
            "select * from t WHERE a = 1");
  // Outside an optional group a list of nothing is written as empty brackets, which the
  // translator makes a list no row's value is in (translator_model_test.cpp).
  EXPECT_EQ(Expand("select * from t where id in #MAKELIST(none, ID)"), "select * from t WHERE id in ()");
  // A recordset with columns but no rows gives the same results as the null one above: empty
  // brackets, or the loss of its optional group.
  auto empty = testing::AdapterOver({{"ID", 'N', 0}});
  Set("empty", Variant::Interface(static_cast<IqelData*>(empty.Get())), 29);
  EXPECT_EQ(Expand("select * from t where id in #MAKELIST(empty, ID)"), "select * from t WHERE id in ()");
  EXPECT_EQ(Expand("select * from t where id not in #MAKELIST(empty, ID)"),
            "select * from t WHERE id not in ()");
  EXPECT_EQ(Expand("select * from t where a = 1 [and id in #MAKELIST(empty, ID)]"),
            "select * from t WHERE a = 1");
}

TEST_F(MacroExpansion, SetAssignsVariables) {
  Set("x", Variant(int32_t{7}), 3);
  // The form of the second argument decides what is stored: quoted text, whole number, number with
  // decimals, the value of another variable, or a block to expand after $.
  Expand("select #SET(a, 'text') #SET(b, 12) #SET(c, 1.5) #SET(d, x) #SET(e, ${#REPLACET(x)}) 1 from t");
  Variant v;
  engine_->GetVariable("a", v);
  EXPECT_EQ(v.AsString(), "text");
  engine_->GetVariable("b", v);
  EXPECT_EQ(v.AsInt64(), 12);
  engine_->GetVariable("c", v);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 1.5);
  engine_->GetVariable("d", v);
  EXPECT_EQ(v.AsInt64(), 7);
  // "$" expands its block as a nested replacement: #REPLACET gives the literal.
  engine_->GetVariable("e", v);
  EXPECT_EQ(v.AsString(), "7");
  EXPECT_FALSE(engine_->Reuse());
  try {
    Expand("select #SET(1, 2) a from t");
    FAIL();
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "Invalid identifier 1 in #SET");
  }
  try {
    Expand("select #SET(a, $) x from t");
    FAIL();
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), "The $ directive in #SET needs a statement after");
  }
}

TEST_F(MacroExpansion, CheckOrderGroupAndFormats) {
  TqelCommand& c = Prepared("select #CHECK(a, a > 0, 'must be positive') x from t");
  EXPECT_EQ(c.check_rule, "a > 0");
  EXPECT_EQ(c.check_message, "must be positive");
  // In the statement #CHECK leaves just its first argument; the rule and the message are kept on
  // the command.
  EXPECT_EQ(Expand("select #CHECK(a, a > 0, 'm') x from t"), "select a x from t");
  Expand("select #ORDER(a desc) #GROUP(b) #ORDER(c) x from t");
  // Repeated macros add to the engine's text in the order they are met, each entry ending in a
  // comma, so the last one has a comma too.
  EXPECT_EQ(engine_->OrderText(), "a desc,c,");
  EXPECT_EQ(engine_->GroupText(), "b,");
  Set("doc", Variant(std::string("123.456.789-01")), 1);
  EXPECT_EQ(Expand("select #REPLACEUFMT(#REPLACE(doc)) x from t"), "select 12345678901 x from t");
  // The mask has room for six digits, so 123456 fills it and the rest of the document number is
  // dropped.
  EXPECT_EQ(Expand("select #REPLACEFMT(#REPLACE(doc), '###.###') x from t"), "select 123.456 x from t");
  EXPECT_EQ(Expand("select a from p(#RECURSEPARAM(id))"), "select a from p(:in_id)");
  EXPECT_EQ(Expand("select #CROSS_SUM_FLD(valor AS total) from t"), "select 0.0 as total from t");
  EXPECT_EQ(Expand("select #CROSS_SUM(sum(v) AS total) from t"), "select sum(v) AS total from t");
}

TEST_F(MacroExpansion, UnknownNamesAreReported) {
  EXPECT_THROW(Expand("select * from t where [a = :nobody]"), Exception);
}

TEST_F(MacroExpansion, PlainStatementsAreKeptAndServedAsExpanded) {
  // The store is shared by all engines of the process, and earlier tests may have filled it. The
  // exact count below needs it empty.
  ClearKeptExpansions();
  // Comments, TRUE/FALSE, the select list and WHERE are all a plain text has.
  const std::string text = "select a, b /* note */ from t where and a = 1 and b = TRUE // end";
  const std::string first = Prepared(text).ExpandedText();
  EXPECT_EQ(KeptExpansionCount(), 1u);
  // These preparations have to match the first in the kind of statement as well as in its text,
  // and the count after the loop shows that they added no entry.
  for (int i = 0; i < 2; ++i) {
    TqelCommand& again = Prepared(text);
    EXPECT_EQ(again.ExpandedText(), first);
    EXPECT_EQ(again.Kind(), kCmdSelect);
  }
  EXPECT_EQ(KeptExpansionCount(), 1u);
  EXPECT_EQ(Expand(text), "select a, b from t WHERE a = 1 and b = 'T'");
}

TEST_F(MacroExpansion, StatementsThatDependOnMoreThanTheirTextAreExpandedEachTime) {
  struct Case {
    const char* name;
    const char* text;
    Variant first;
    const char* first_expected;
    Variant second;
    const char* second_expected;
  };
  const Case cases[] = {
      {"optional_clause", "select a from t where a = 1 [and b = :x]", Variant(int32_t{5}),
       "select a from t WHERE a = 1 and b = :x", Variant::Null(), "select a from t WHERE a = 1"},
      {"macro", "select #REPLACE(x) from t", Variant(int32_t{5}), "select 5 from t",
       Variant(int32_t{7}), "select 7 from t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second round returns to the first value after the second was used, so a text kept from
    // either step would show up as a wrong result.
    for (int round = 0; round < 2; ++round) {
      Set("x", c.first, 3);
      EXPECT_EQ(Expand(c.text), c.first_expected);
      Set("x", c.second, 3);
      EXPECT_EQ(Expand(c.text), c.second_expected);
    }
  }
  // A write statement names its target table at every preparation.
  for (int i = 0; i < 2; ++i) {
    // The target table is checked on both passes because it is set on the command during
    // preparation: a repeat that only took over the text would leave it empty.
    TqelCommand& update = Prepared("update pedidos set a = 1 where id = 2");
    EXPECT_EQ(update.TargetTable(), "pedidos");
  }
}

TEST_F(MacroExpansion, ARegisteredExpanderRetiresKeptExpansions) {
  const std::string text = "select a from t where a = 1";
  const std::string normal = Expand(text);
  EXPECT_EQ(Expand(text), normal);
  {
    // The scope ends the registration. Inside it the expander replaces the whole clause, so a text
    // kept earlier would be wrong; after it the normal text has to return, so one made inside must
    // not be served either.
    TScopedMacroExpander where(25, [](TqelEvaluator&, TqelMacro&) { return std::string("WHERE 1 = 1 "); });
    EXPECT_EQ(Expand(text), "select a from t WHERE 1 = 1");
  }
  EXPECT_EQ(Expand(text), normal);
}

TEST(KeptExpansions, ManyEnginesExpandTheSameTextsAtOnce) {
  const std::vector<std::string> texts = {
      "select a from t where a = 1",
      "select a, b from t where b = FALSE and a > 2",
      "select x /* c */ from u",
      "select a from t where a = 1 order by a",
  };
  // Each call builds and shuts down its own engine, so the threads share no engine, only what is
  // common to the process, such as the kept expansions.
  auto expand_all = [&](std::vector<std::string>& out) {
    ComPtr<TqelCustomScriptEngine> engine(new TqelCustomScriptEngine());
    engine->SetDriverName("FIREBIRD");
    for (const std::string& text : texts) {
      TqelCommand* command = TqelCommand::Create(*engine, -1);
      command->SetText(text);
      command->Prepare();
      out.push_back(command->ExpandedText());
    }
    engine->Shutdown();
  };
  ClearKeptExpansions();
  std::vector<std::string> expected;
  expand_all(expected);
  // Emptied again after the expected texts were made, so that the threads start without kept
  // entries and add and read them at the same time.
  ClearKeptExpansions();
  // Each thread counts in its own element, so no lock is needed. The elements are int because a
  // vector of bool packs several into one byte, and writes to neighbours would then collide.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads are starting. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::vector<std::string> got;
        expand_all(got);
        if (got != expected) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  // The counters may be read only after every thread has ended. By then 8 threads have run 30
  // rounds of 4 texts, 960 expansions in all.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace qel
