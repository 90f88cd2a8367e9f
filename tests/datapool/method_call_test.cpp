// #CALL in scripts run by the broker's pipeline on a real database: how the argument list
// fills the called method's parameters, the called method's rows as the statement's rows,
// and nested calls inside the caller's transaction (or, with "auto", in their own).
#include <gtest/gtest.h>

#include "datapool/custom_data.h"
#include "datapool/method_call_fixture.h"
#include "script/method_call.h"
#include "server/seams/data_pool_services.h"

namespace qel::test {
namespace {

// Parameters of echo: QTY N8 (default "7"), CODE A20 (default "none"), PRICE N15.2, FLAG B
// (answered as "T" or "F"), NOTE A40 (default "upper('x')", an expression). Probe
// parameters: A N8, B A40.
struct ArgumentCase {
  const char* label;
  const char* script;
  // When empty, Probe leaves out the names as well, and the script runs without A and B being
  // passed.
  std::vector<Variant> values;  // A, B
  // The text holds echo's five fields in the order QTY, CODE, PRICE, FLAG, NOTE. A null field
  // shows as nothing between its bars, so "10|x|||;" is QTY 10, CODE x and three nulls.
  const char* rows;
};

// GoogleTest finds this overload by argument type and uses it to describe a case, which would
// otherwise be printed as raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.label; }

class CallArgumentsTest : public MethodCallTest,
                          public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(CallArgumentsTest, FillTheParameterRow) {
  const ArgumentCase& c = GetParam();
  // The empty field list makes Probe declare echo's own result fields, so scripts that end in a
  // select of fewer columns still answer five fields, the rest empty.
  EXPECT_EQ(Probe(c.script, {}, c.values), c.rows) << c.script;
}

// A list that opens with a positional value leaves unnamed parameters null: echo(3) gives
// "3||||;", without CODE's default. A list that opens with a name takes the plain defaults, so
// echo(CODE = 'x') gives QTY 7, but NOTE's expression default is not applied. An explicit null
// beats a default. A positional value after a name goes to the parameter behind the named one: in
// echo(5, FLAG = true, 'n') the 'n' lands in NOTE. A spread fills parameters by matching column
// names and drops the others, such as OTHER.
INSTANTIATE_TEST_SUITE_P(
    MethodCall, CallArgumentsTest,
    ::testing::Values(
        ArgumentCase{"Positional", "#CALL @lib.calls.echo(10, 'x')", {}, "10|x|||;"},
        ArgumentCase{"PositionalAll", "#CALL @lib.calls.echo(1, 'b', 2.25, true, 'n')", {},
                     "1|b|2.25|T|n;"},
        ArgumentCase{"PositionalLeavesDefaultsAlone", "#CALL @lib.calls.echo(3)", {}, "3||||;"},
        ArgumentCase{"NamedTakesPlainDefaults", "#CALL @lib.calls.echo(CODE = 'x')", {},
                     "7|x|||;"},
        ArgumentCase{"NamedInAnyOrder", "#CALL @lib.calls.echo(price = 1.5, QTY = 10, code = 'y')",
                     {}, "10|y|1.5||;"},
        ArgumentCase{"NamedNullAndBooleans",
                     "#CALL @lib.calls.echo(QTY = null, FLAG = FALSE, CODE = Null)", {}, "|||F|;"},
        ArgumentCase{"NegativeNumbers", "#CALL @lib.calls.echo(-4, 'x', -0.5)", {}, "-4|x|-0.5||;"},
        ArgumentCase{"PositionalThenNamed", "#CALL @lib.calls.echo(5, FLAG = true, 'n')", {},
                     "5|||T|n;"},
        ArgumentCase{"Variables", "#CALL @lib.calls.echo(QTY = :A, CODE = :B)",
                     {Variant(42), Variant("from B")}, "42|from B|||;"},
        ArgumentCase{"VariablesWithoutColon", "#CALL @lib.calls.echo(A, B)",
                     {Variant(9), Variant("b")}, "9|b|||;"},
        ArgumentCase{"QuotesRoundTrip", "#CALL @lib.calls.echo(CODE = 'O''Brien', NOTE = :B)",
                     {Variant(1), Variant("Joana d'Arc")}, "7|O'Brien|||Joana d'Arc;"},
        ArgumentCase{"DoubleQuotedText", "#CALL @lib.calls.echo(2, \"say \"\"hi\"\"\")", {},
                     "2|say \"hi\"|||;"},
        ArgumentCase{"ParenthesisInsideText", "#CALL @lib.calls.echo(2, 'a)b')", {}, "2|a)b|||;"},
        ArgumentCase{"Spread",
                     "select:r #PRIVATE() cast(5 as integer) as QTY, cast(2.5 as double precision)"
                     " as PRICE, 'other' as OTHER from rdb$database;"
                     "#CALL @lib.calls.echo(...r)",
                     {}, "5||2.5||;"},
        ArgumentCase{"SpreadThenPositional",
                     "select:r #PRIVATE() cast(5 as integer) as QTY from rdb$database;"
                     "#CALL @lib.calls.echo(...r, 'next')",
                     {}, "5|next|||;"},
        ArgumentCase{"AnotherStatementReadsTheNamedCall",
                     "#CALL:res @lib.calls.echo(10, 'x') #PRIVATE();"
                     "select cast(:res.QTY as integer) * 2 as QTY,"
                     " cast(:res.CODE as varchar(20)) || '!' as CODE from rdb$database",
                     {}, "20|x!|||;"}),

    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.label; });

struct ErrorCase {
  const char* label;
  const char* script;
  // A part of the expected error text, in which "@lib" may stand for the library.
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class CallErrorsTest : public MethodCallTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CallErrorsTest, EndTheStatementWithAClearError) {
  const ErrorCase& c = GetParam();
  try {
    // A and B are given in each case so that SpreadOfANumber has a real number in A to spread. The
    // other scripts ignore them.
    Probe(c.script, {}, {Variant(1), Variant("b")});
    ADD_FAILURE() << "no error for " << c.script;
  } catch (const std::exception& e) {
    // Expand has to wait until Probe has written the library, because only then does library_ hold
    // the name that appears in the error.
    EXPECT_NE(std::string(e.what()).find(Expand(c.message)), std::string::npos) << e.what();
  }
}

// Several cases depend on details of the called method. TooManyArguments passes six values to
// echo's five parameters. NumberTooLarge uses 99999999999, beyond the 32-bit limit of 2147483647.
// DefaultThatDoesNotFit names only CODE, so bad_default has to fall back on QTY's default "abc",
// which is no number. SpreadAtItsEnd selects with "where 1 = 0" to get a recordset without a row.
INSTANTIATE_TEST_SUITE_P(
    MethodCall, CallErrorsTest,
    ::testing::Values(
        ErrorCase{"UnknownName", "#CALL @lib.calls.echo(NOPE = 1)",
                  "Invalid parameter name NOPE in #CALL command of @lib.calls.echo"},
        ErrorCase{"MissingValue", "#CALL @lib.calls.echo(QTY = )", "Incomplete #CALL parameter list"},
        ErrorCase{"MissingValueAtTheEnd", "#CALL @lib.calls.echo(1, CODE =)",
                  "Incomplete #CALL parameter list"},
        ErrorCase{"NameThatIsNoIdentifier", "#CALL @lib.calls.echo(QTY = 1, 'x' = 2)",
                  "Invalid call. Parameter listing by name incorrect (Param=Value)"},
        ErrorCase{"NameWithoutEquals", "#CALL @lib.calls.echo(QTY = 1, CODE 2)",
                  "Invalid call. Parameter listing by name incorrect (Param=Value)"},
        ErrorCase{"ValueThatIsNoValue", "#CALL @lib.calls.echo(QTY = *)", "Invalid parameter type"},
        ErrorCase{"TooManyArguments", "#CALL @lib.calls.echo(1, 'b', 2, true, 'n', 6)",
                  "Too many arguments in #CALL command of @lib.calls.echo"},
        ErrorCase{"NoParentheses", "#CALL @lib.calls.echo 10", "Macro #CALL @lib.calls.echo"},
        ErrorCase{"NoClosingParenthesis", "#CALL @lib.calls.echo(10", "Macro #CALL @lib.calls.echo"},
        ErrorCase{"NoMethod", "#CALL", "Macro #CALL"},
        ErrorCase{"SpreadOfANumber", "#CALL @lib.calls.echo(...A)", "Spread variable must be a recordset"},
        ErrorCase{"SpreadAtItsEnd",
                  "select:r #PRIVATE() 1 as QTY from rdb$database where 1 = 0;"
                  "#CALL @lib.calls.echo(...r)",
                  "Spread variable recordset has no active record"},
        ErrorCase{"NumberTooLarge", "#CALL @lib.calls.echo(99999999999)", "is not a valid integer value"},
        ErrorCase{"DefaultThatDoesNotFit", "#CALL @lib.calls.bad_default(CODE = 'x')",
                  "Error setting up defaults for call @lib.calls.bad_default at field QTY:"},
        ErrorCase{"UnknownMethod", "#CALL @lib.calls.nothing()", "nothing"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

TEST_F(MethodCallTest, WithoutACallerTheStatementIsRefused) {
  // The pool is created directly, with no server command behind it, so there is nothing a nested
  // call could be handed to.
  ComPtr<IqelDataPool> pool = DataPoolServices().CreateDataPool(nullptr, nullptr, 0);
  pool->SetDefaultAlias(alias_a_.c_str());
  pool->StartTransaction();
  ComPtr<IqelData> data;
  pool->CreateData("", data.Receive());
  auto* command = dynamic_cast<TqelCustomData*>(data.Get());
  ASSERT_NE(command, nullptr);
  try {
    // This test writes no library, yet the expected error is about call support and not about an
    // unknown method.
    command->Execute(std::string("#CALL any.calls.thing(1)"));
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // The message is compared whole, including its spelling, so any change to the thrown text has
    // to be made here too.
    EXPECT_STREQ(e.what(), "Can not complete #CALL command. Call support not avaliable");
  }
  pool->Rollback();
  data.Reset();
  pool->ReleaseAllData();
}

TEST_F(MethodCallTest, ScannerKeepsNamesSpreadsAndQuotedTextsWhole) {
  const std::vector<TCallToken> tokens =
      ScanCallText("#CALL:res a.b.c(:x.y, ...row, 'it''s', \"q\"\"q\", n = 1.5) auto");
  std::vector<std::string> texts;
  for (const TCallToken& token : tokens) texts.push_back(token.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"#CALL:res", "a.b.c", "(", ":x.y", ",", "...row", ",",
                                             "it's", ",", "q\"q", ",", "n", "=", "1.5", ")",
                                             "auto"}));
  // Counting from 0 in the list above, 7 is the quoted it's, 12 the equals sign and 13 the number
  // 1.5. Quotes are already removed from a token's text, so the kind is what tells a quoted text
  // from a name.
  EXPECT_EQ(tokens[7].kind, TTokenKind::kString);
  EXPECT_TRUE(tokens[12].Is('='));
  EXPECT_EQ(tokens[13].kind, TTokenKind::kFloat);
}

// ---- Nested calls and the caller's transaction -------------------------------------------

class NestedCallTest : public MethodCallTest {
 protected:
  void SetUp() override {
    MethodCallTest::SetUp();
    // outer: ID into items, then NEXT through a nested add (on database A, or B with
    // "b_"), then THEN; a THEN equal to ID fails the caller after the nested call.
    const std::vector<TestDef> params = {{"ID", 'N', 8}, {"NEXT", 'N', 8}, {"THEN", 'N', 8}};
    const char* tail = "insert into items (id, name) values (:THEN, 'then')";
    // The outer methods share their first and last insert and differ only in the call between
    // them: plain, ending in AUTO, ending in another word, aimed at database B, or trapped with
    // #NOERROR(). The text before the tail must end with a semicolon to keep the statements apart.
    // In copy_to_b the loop calls add on B for each row of A, while the closing count reads A.
    WriteLibrary({
        {"outer",
         std::string("insert into items (id, name) values (:ID, 'outer');"
                     "#CALL @lib.calls.add(ID = :NEXT, NAME = 'nested');") + tail,
         params, {}},
        {"outer_auto",
         std::string("insert into items (id, name) values (:ID, 'outer');"
                     "#CALL @lib.calls.add(ID = :NEXT, NAME = 'nested') AUTO;") + tail,
         params, {}},
        {"outer_later",
         std::string("insert into items (id, name) values (:ID, 'outer');"
                     "#CALL @lib.calls.add(ID = :NEXT, NAME = 'nested') later;") + tail,
         params, {}},
        {"outer_b",
         std::string("insert into items (id, name) values (:ID, 'outer');"
                     "#CALL @b:@lib.calls.add(ID = :NEXT, NAME = 'nested');") + tail,
         params, {}},
        {"copy_to_b",
         "select:o #PRIVATE() #FETCHALL() id, name from items order by id;"
         "#EACH() o AS r;"
         "#CALL @b:@lib.calls.add(ID = :r.ID, NAME = :r.NAME) #PRIVATE();"
         "select count(*) as N from items",
         {}, {{"N", 'N', 8}}},
        {"nested_rows", "#CALL @lib.calls.echo(QTY = 3)", {}, EchoFields()},
        // A callee that writes and then fails (its second insert repeats the key).
        {"add_twice",
         "insert into items (id, name) values (:ID, 'first');"
         "insert into items (id, name) values (:ID, 'again')",
         {{"ID", 'N', 8}}, {}},
        {"outer_trapping",
         std::string("insert into items (id, name) values (:ID, 'outer');"
                     "#CALL @lib.calls.add_twice(ID = :NEXT) #NOERROR();") + tail,
         params, {}},
        {"outer_trapping_b",
         std::string("insert into items (id, name) values (:ID, 'outer');"
                     "#CALL @b:@lib.calls.add_twice(ID = :NEXT) #NOERROR();") + tail,
         params, {}},
    });
  }
  std::string Outer(const std::string& method, int32_t id, int32_t next, int32_t then) {
    // The names must match the parameters declared in SetUp, and the values follow the same order.
    return Call(method, {"ID", "NEXT", "THEN"}, {Variant(id), Variant(next), Variant(then)});
  }
  // The inner select sorts the ids before they are joined, so the text does not depend on storage
  // order. Over an empty table the list is null, which the tests expect as "".
  std::string ItemsA() { return ScalarA("select list(id, ',') from (select id from items order by id)"); }
  std::string ItemsB() { return ScalarB("select list(id, ',') from (select id from items order by id)"); }
};

TEST_F(NestedCallTest, CommitsWithItsCaller) {
  Outer("outer", 1, 2, 3);
  EXPECT_EQ(ItemsA(), "1,2,3");
}

TEST_F(NestedCallTest, IsRolledBackWithItsCaller) {
  // THEN repeats ID, so the last insert fails when rows 1 and 2 are already in. An empty table
  // afterwards shows that the nested row 2 was not committed by itself.
  EXPECT_THROW(Outer("outer", 1, 2, 1), std::exception);
  EXPECT_EQ(ItemsA(), "");
}

TEST_F(NestedCallTest, AFailingNestedCallFailsItsCallerWithItsOwnError) {
  try {
    // NEXT equals ID, so here it is the nested insert that hits the duplicate key. The caller's
    // last insert would have been valid, but row 3 must not appear.
    Outer("outer", 1, 1, 3);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Key violation"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("insert into items"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ItemsA(), "");
}

TEST_F(NestedCallTest, AWordOtherThanAutoJoinsTheCallersTransaction) {
  // The call ends in "later", which has to act as if no word were there. Compare outer_auto, where
  // row 2 survives the same failure.
  EXPECT_THROW(Outer("outer_later", 1, 2, 1), std::exception);
  EXPECT_EQ(ItemsA(), "");
}

TEST_F(NestedCallTest, AutoCommitsOnItsOwn) {
  EXPECT_THROW(Outer("outer_auto", 1, 2, 1), std::exception);
  // Row 2 was committed before the caller failed on its repeated key, so it stays while the
  // caller's row 1 is undone.
  EXPECT_EQ(ItemsA(), "2");
}

TEST_F(NestedCallTest, OnAnotherAliasJoinsTheCallersTransaction) {
  EXPECT_THROW(Outer("outer_b", 1, 2, 1), std::exception);
  EXPECT_EQ(ItemsA(), "");
  EXPECT_EQ(ItemsB(), "");
  // The same ids can be used again only because the failed round left nothing in either database.
  // Now 1 and 3 go to A and the nested 2 goes to B.
  Outer("outer_b", 1, 2, 3);
  EXPECT_EQ(ItemsA(), "1,3");
  EXPECT_EQ(ItemsB(), "2");
}

TEST_F(NestedCallTest, ATrappedFailureUndoesTheCalleeAndTheCallerGoesOn) {
  // The callee's first insert of 2 succeeds and its second repeats the key. Row 2 must vanish with
  // the failure, while the caller's 1 and 3 are kept.
  Outer("outer_trapping", 1, 2, 3);
  EXPECT_EQ(ItemsA(), "1,3");
  // A data source the callee joins is undone as well.
  Outer("outer_trapping_b", 4, 5, 6);
  EXPECT_EQ(ItemsA(), "1,3,4,6");
  EXPECT_EQ(ItemsB(), "");
  // The caller's own failure still takes everything back.
  EXPECT_THROW(Outer("outer_trapping", 7, 8, 7), std::exception);
  EXPECT_EQ(ItemsA(), "1,3,4,6");
}

TEST_F(NestedCallTest, OncePerLoopRow) {
  // Puts three rows into A for the loop to copy.
  Outer("outer", 1, 2, 3);
  // The "3;" counts A's rows and says nothing about the copy, so B is checked separately below.
  // The names there show that each call received its own row's values.
  EXPECT_EQ(Call("copy_to_b"), "3;");
  EXPECT_EQ(ItemsB(), "1,2,3");
  EXPECT_EQ(ScalarB("select list(name, ',') from (select name from items order by id)"),
            "outer,nested,then");
}

TEST_F(NestedCallTest, TheCalledMethodsRowsAreTheCallersResult) {
  // QTY is passed by name, so CODE takes its default "none". The script has no select of its own,
  // and the row can only come from echo.
  EXPECT_EQ(Call("nested_rows"), "3|none|||;");
}

TEST_F(NestedCallTest, AMethodThatCallsItselfEndsWithAClearError) {
  try {
    // The method passes N on unchanged and has no condition to stop at, so only the limit on call
    // depth ends it.
    Call("self", {"N"}, {Variant(1)});
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("nested more than 32 calls deep"), std::string::npos)
        << e.what();
  }
  // Nothing is left behind: the next call runs.
  Outer("outer", 1, 2, 3);
  EXPECT_EQ(ItemsA(), "1,2,3");
}

}  // namespace
}  // namespace qel::test
