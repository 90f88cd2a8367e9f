// Every Firebird text of the SQL function macros runs on a real database, through the
// same translation a script's statement gets, on a connection opened by the back end
// (which declares the functions the engine lacks); some are checked for their values.
#include <gtest/gtest.h>

#include "firebird/ib_connection_fixture.h"
#include "script/connection_fields.h"
#include "script/function_macro_cases.h"
#include "script/script_scanner.h"
#include "script/sql_function_macros.h"
#include "script/sql_translator.h"
#include "script/translator_options.h"
#include "support/param_names.h"

namespace qel::test {
namespace {

// Returns the keyword's index in the table, or -2, which no keyword has.
int32_t KindOf(const std::string& keyword) {
  for (int32_t i = 0; i < kScriptKeywordCount; ++i)
    if (ScriptKeyword(i) == keyword) return i;
  return -2;
}

class FunctionMacrosOnFirebird : public IBConnectionTest {
 protected:
  void SetUp() override {
    IBConnectionTest::SetUp();
    Exec("create table mt (id integer, d timestamp, d2 timestamp, n double precision, "
         "i integer, s varchar(40), c varchar(1))");
    Exec("insert into mt values (1, '2024-02-17 10:20:30', '2024-05-20 08:00:00', 7.456, 9, "
         "'banana', 'A')");
    // A connection opened after the table exists sees it in the catalogue.
    conn_ = Connect();
  }

  // Expands a macro without an engine or a script: the text is split into keyword and argument,
  // and the context supplies the dialect and the time.
  std::string Macro(const std::string& text, const std::string& dialect) {
    const MacroText macro = SplitMacroText(text);
    TFunctionMacroContext context;
    context.dialect = dialect;
    // A fixed clock makes texts that depend on the time repeatable; #TIME() gives 14:03:05 on
    // every run.
    context.clock = [] {
      TMacroClock clock;
      clock.utc_offset_minutes = kCaseUtcOffset;
      clock.hour = 14;
      clock.minute = 3;
      clock.second = 5;
      return clock;
    };
    return ExpandSqlFunctionMacro(KindOf(macro.keyword), macro.argument, context);
  }

  // Uses the options for the connected engine's version and the fields of the tables it knows,
  // which is why SetUp connects again once mt exists.
  std::string Translated(const std::string& sql) {
    TFilterParams params;
    params.sql = sql;
    params.options = FirebirdTranslatorOptions(conn_->EngineVersion(), false);
    AddEngineTranslatorOptions(params.options, false, false);
    params.table_fields = TableFieldsOfConnection(conn_.Get());
    std::string out;
    TranslateSql(params, out);
    return out;
  }

  // The first column of the statement's first row, as text.
  std::string Run(const std::string& sql) { return Scalar(conn_.Get(), Translated(sql)); }
};

TEST_F(FunctionMacrosOnFirebird, EveryFirebirdTextRuns) {
  for (const FunctionMacroCase& c : kFunctionMacroCases) {
    // The index pairs a dialect with its expected text: expected[i] belongs to
    // kFunctionMacroDialects[i].
    for (size_t i = 0; i < 2; ++i) {
      const std::string dialect = kFunctionMacroDialects[i];
      const std::string text = Macro(c.macro, dialect);
      // A wrong text ends the whole test here, whereas a statement that fails to run below is
      // reported and the loop goes on.
      ASSERT_EQ(text, c.expected[i]) << c.macro << " " << dialect;
      // "||" is an operator: it runs between two operands.
      const std::string expression = text == "||" ? "i " + text + " 1" : text;
      const std::string sql = "select " + expression + " from mt";
      SCOPED_TRACE(dialect + ": " + sql);
      EXPECT_NO_THROW(Run(sql));
    }
  }
}

// One macro with the value it must give on the single row of mt. The wrap turns that value into a
// text that compares exactly, for example by casting a date or scaling a fraction to an integer.
struct ValueCase {
  const char* macro;
  const char* wrap;  // the statement's expression, "%" standing for the macro's text
  const char* expected;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.macro; }

class FunctionMacroValues : public FunctionMacrosOnFirebird,
                            public ::testing::WithParamInterface<ValueCase> {};

TEST_P(FunctionMacroValues, GiveTheirValues) {
  const ValueCase& c = GetParam();
  // Both dialects must give the same value, even where their texts differ.
  for (const char* dialect : {"FIREBIRD", "FIREBIRD21"}) {
    std::string expression = c.wrap;
    // Only the first "%" is replaced, and each wrap must have one, since replace throws when find
    // returns npos. In "s % c" the macro lands between the two columns as their operator, giving
    // "bananaA".
    expression.replace(expression.find('%'), 1, Macro(c.macro, dialect));
    EXPECT_EQ(Run("select " + expression + " from mt"), c.expected) << c.macro << " " << dialect;
  }
}

// The expected values follow from the row in SetUp. With n = 7.456, rounding to two places gives
// 7.46 and so 746, and cutting to one place gives 7.4 and so 74. From 17 February 10:20:30 to 20
// May 08:00:00 there are 92 full days and some 21 hours, hence 92 and not the 93 of the calendar
// dates. February ends on the 29th because 2024 is a leap year, and the 17th is a Saturday,
// weekday 6.
INSTANTIATE_TEST_SUITE_P(
    Firebird, FunctionMacroValues,
    ::testing::Values(
        ValueCase{"#STR_LEN(s)", "%", "6"},
        ValueCase{"#STRCAT()", "s % c", "bananaA"},
        ValueCase{"#LPAD(s, 8, '*')", "%", "**banana"},
        ValueCase{"#RPAD(s, 8, '*')", "%", "banana**"},
        ValueCase{"#STRPOS('n', s)", "%", "3"},
        ValueCase{"#STRREPLACE(s, 'a', 'o')", "%", "bonono"},
        ValueCase{"#ORD(c)", "%", "65"},
        ValueCase{"#CHR(66)", "%", "B"},
        ValueCase{"#SUBSTRING(s, 2, 3)", "%", "ana"},
        ValueCase{"#EXTRACTDATE(d)", "cast(% as varchar(10))", "2024-02-17"},
        ValueCase{"#FIRSTDAYMONTH(d)", "cast(% as varchar(10))", "2024-02-01"},
        ValueCase{"#LASTDAYMONTH(d)", "cast(% as varchar(10))", "2024-02-29"},
        ValueCase{"#LASTDAYMONTH(d2)", "cast(% as varchar(10))", "2024-05-31"},
        ValueCase{"#DAY(d)", "%", "17"},
        ValueCase{"#HOUR(d)", "%", "10"},
        ValueCase{"#WEEKDAY(d)", "%", "6"},
        ValueCase{"#DATEADD('day', 1, d)", "cast(cast(% as date) as varchar(10))", "2024-02-18"},
        ValueCase{"#DATEDIFF('day', d, d2)", "cast(% as integer)", "92"},
        ValueCase{"#DATEDIFF(month, d, d2)", "cast(% as integer)", "3"},
        ValueCase{"#ROUND(n, 2)", "cast(% * 100 as integer)", "746"},
        ValueCase{"#TRUNC(n, 1)", "cast(% * 10 as integer)", "74"},
        ValueCase{"#DIV(i, 2)", "cast(% as integer)", "4"},
        ValueCase{"#MOD(i, 4)", "%", "1"},
        ValueCase{"#MAX_NUM(n, i)", "cast(% as integer)", "9"},
        ValueCase{"#SQRT(i)", "cast(% as integer)", "3"},
        ValueCase{"#NULL_TO_S(s, '')", "%", "banana"},
        ValueCase{"#IIF_S(s, 'full', 'empty')", "trim(%)", "full"},
        ValueCase{"#IIF_N(i, 1, 2)", "cast(% as integer)", "1"},
        ValueCase{"#IF(i > 1, 'big', 'small')", "trim(%)", "big"},
        ValueCase{"#TIME()", "cast(% as varchar(13))", "14:03:05.0000"},
        ValueCase{"#COMPARE(i, 9)", "iif(%, 'y', 'n')", "y"}), test::NameBy(&ValueCase::macro));

TEST_F(FunctionMacrosOnFirebird, InterBaseOnlyTextsRunToo) {
  // Multiplying by 1000 keeps all three decimals of 7.456 in the integer, so a value that is not
  // null is seen to pass through unchanged.
  EXPECT_EQ(Run("select cast(" + Macro("#NULL_TO_Z(n)", "INTRBASE") + " * 1000 as integer) from mt"),
            "7456");
  EXPECT_EQ(Run("select " + Macro("#SUBSTRING(s, 2, 3)", "INTRBASE") + " from mt"), "ana");
  // The result is as wide as the longer literal, 'small', so 'big' comes back with two trailing
  // spaces. The value cases above trim theirs instead.
  EXPECT_EQ(Run("select " + Macro("#IF(i > 1, 'big', 'small')", "INTRBASE") + " from mt"), "big  ");
}

TEST_F(FunctionMacrosOnFirebird, FunctionsAreDeclaredOnceAndSurviveANewConnection) {
  // Twelve names are listed, so a count of 12 means that each is in the catalogue, declared when
  // the fixture's connections were opened.
  const std::string count =
      Scalar(conn_.Get(), "select count(*) from rdb$functions where rdb$function_name in "
                          "('STRLEN','PADLEFT','PADRIGHT','STRPOS','STRREPLACE','SUBSTR','ORD',"
                          "'CHR','Z','EXTRACTDATE','FIRSTDAYMONTH','LASTDAYMONTH')");
  EXPECT_EQ(count, "12");
  // Opening another connection must cope with functions that are already declared, and the call
  // below shows that they still work through it.
  auto second = Connect("SALES2");
  EXPECT_EQ(Scalar(second.Get(), "select strlen('abc') from rdb$database"), "3");
}

}  // namespace
}  // namespace qel::test
