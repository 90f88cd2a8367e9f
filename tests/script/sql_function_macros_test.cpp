// The text each SQL function macro writes for each dialect, its argument rules and its
// errors.
#include "script/sql_function_macros.h"

#include <gtest/gtest.h>

#include "script/function_macro_cases.h"
#include "script/macro_kinds.h"
#include "script/script_error.h"
#include "script/script_scanner.h"
#include "support/param_names.h"

namespace qel {
namespace {

using test::FunctionMacroCase;
using test::kFunctionMacroCases;
using test::kFunctionMacroDialects;

// Checks the SQL text that each function macro turns into, with the dialect's name choosing the
// form. Expand is the path most tests take: it splits a macro as written in a script into keyword
// and argument, looks the keyword's number up in the scanner's table, fills a context with
// dialect, clock and argument expander, and calls ExpandSqlFunctionMacro. The tests after the
// tables fill the context themselves where clock or kind matters. Expected texts are compared
// exactly, blanks included.
int32_t KindOf(const std::string& keyword) {
  for (int32_t i = 0; i < kScriptKeywordCount; ++i)
    if (ScriptKeyword(i) == keyword) return i;
  // No table position is negative, so a misspelt keyword ends up at the kind check in Expand,
  // which prints the macro's text. The comparison above is exact, so the cases must spell keywords
  // as the table does.
  return -2;
}

// A fixed time keeps the expected texts constant. It shows up as 14:03:05, or 14.03.05 for DB2,
// and the offset as -180 in the SWITCHOFFSET forms.
TMacroClock CaseClock() {
  TMacroClock clock;
  clock.utc_offset_minutes = test::kCaseUtcOffset;
  clock.hour = 14;
  clock.minute = 3;
  clock.second = 5;
  return clock;
}

// Left empty, expand lets the arguments pass as written. parameter_mode switches #NOW and #DATE
// from SQL text to parameter references.
std::string Expand(const std::string& text, std::string_view dialect, bool parameter_mode = false,
                   std::function<std::string(const std::string&)> expand = {}) {
  const test::MacroText macro = test::SplitMacroText(text);
  const int32_t kind = KindOf(macro.keyword);
  EXPECT_TRUE(IsSqlFunctionMacro(kind)) << text;
  TFunctionMacroContext context;
  context.dialect = dialect;
  context.parameter_mode = parameter_mode;
  context.clock = CaseClock;
  context.expand = std::move(expand);
  return ExpandSqlFunctionMacro(kind, macro.argument, context);
}

class FunctionMacroTable : public ::testing::TestWithParam<FunctionMacroCase> {};

// The expected texts stand in the same order as kFunctionMacroDialects, so index i pairs them. A
// null entry means that the dialect must raise for this macro, which is not the same as an
// expected empty text.
TEST_P(FunctionMacroTable, WritesEachDialectsText) {
  const FunctionMacroCase& c = GetParam();
  for (size_t i = 0; i < std::size(kFunctionMacroDialects); ++i) {
    SCOPED_TRACE(kFunctionMacroDialects[i]);
    if (c.expected[i]) {
      EXPECT_EQ(Expand(c.macro, kFunctionMacroDialects[i]), c.expected[i]) << c.macro;
    } else {
      EXPECT_THROW(Expand(c.macro, kFunctionMacroDialects[i]), EqelScriptError) << c.macro;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMacro, FunctionMacroTable, ::testing::ValuesIn(kFunctionMacroCases),
                         test::NameBy(&FunctionMacroCase::macro));

// One macro in one dialect, for names outside the main table's list or for forms that deserve a
// case of their own.
struct OtherDialectCase {
  const char* macro;
  const char* dialect;
  const char* expected;
};

void PrintTo(const OtherDialectCase& c, std::ostream* os) { *os << c.macro; }

class OtherDialects : public ::testing::TestWithParam<OtherDialectCase> {};

TEST_P(OtherDialects, WriteTheirOwnForms) {
  EXPECT_EQ(Expand(GetParam().macro, GetParam().dialect), GetParam().expected);
}

// POSTGRES and POSTGRESQL are separate names with separate forms: #STR_LEN gives char_length for
// one and strlen for the other. In the POSTGRES #DATEDIFF the later date comes first in the
// subtraction, and dividing the seconds by 86400 and rounding down gives whole days. An empty
// expected text means that the macro yields nothing and raises no error, as #WEEK does for
// VERTICA.
INSTANTIATE_TEST_SUITE_P(
    ByName, OtherDialects,
    ::testing::Values(
        OtherDialectCase{"#NULL_TO_Z(n)", "INTRBASE", "z(n)"},
        OtherDialectCase{"#SUBSTRING(s, 2, 3)", "INTRBASE", "SubStr(s, 2, 3)"},
        OtherDialectCase{"#COMPARE(a, b)", "INTRBASE", "(a=b)"},
        OtherDialectCase{"#IF(i > 1, 'a', 'b')", "INTRBASE", "iif(i > 1,'a','b')"},
        // PostgreSQL has no iif.
        OtherDialectCase{"#IF(i > 1, 'a', 'b')", "POSTGRES", "case when i > 1 then 'a' else 'b' end"},
        OtherDialectCase{"#MAX_NUM(n, i)", "POSTGRES", "case when n>i then n else i end"},
        OtherDialectCase{"#IIF_N(n, 1, 2)", "POSTGRES",
                         "cast(case when n<>0 and n is not null then 1 else 2 end as DOUBLE PRECISION)"},
        OtherDialectCase{"#DATE()", "INTRBASE", "CAST(SWITCHOFFSET( SYSUTCDATETIME(), -180 ) AS DATE)"},
        OtherDialectCase{"#RPAD(s, 10, 'x')", "INTRBASE", "padright(s,10,'x')"},
        OtherDialectCase{"#LPAD(s, 10, 'x')", "INTRBASE", "padleft(s,10,'x')"},
        OtherDialectCase{"#DATEDIFF('day', d, d2)", "POSTGRES",
                         "cast(floor(extract(epoch from (cast(d2 as timestamp)-cast(d as timestamp)))/86400) as integer)"},
        OtherDialectCase{"#DATEDIFF('day', d, d2)", "POSTGRESQL", "DateDiff(day,d,d2)"},
        OtherDialectCase{"#WEEK(d)", "POSTGRES", "EXTRACT(WEEK FROM d)"},
        OtherDialectCase{"#WEEK(d)", "POSTGRESQL", "EXTRACT(WEEK FROM d)"},
        OtherDialectCase{"#WEEKDAY(d)", "POSTGRESQL", "EXTRACT(WEEKDAY FROM d)"},
        OtherDialectCase{"#WEEK(d)", "MYSQL", "Week(d)"},
        OtherDialectCase{"#WEEKDAY(d)", "DB2", "WeekDay(d)"},
        OtherDialectCase{"#WEEK(d)", "INTRBASE", "CAST((EXTRACT(YEARDAY FROM d)+EXTRACT(WEEKDAY FROM CAST(\"1/1/\" || EXTRACT(YEAR FROM d) AS DATE)))/7 + 0.5 AS INT)"},
        OtherDialectCase{"#STR_LEN(s)", "POSTGRES", "char_length(s)"},
        OtherDialectCase{"#STR_LEN(s)", "POSTGRESQL", "strlen(s)"},
        OtherDialectCase{"#TIME()", "DB2", "cast('14.03.05' as timestamp)"},
        OtherDialectCase{"#TIME()", "INTRBASE", "cast('14:03:05' as time)"},
        OtherDialectCase{"#DAY(x)", "MONETDB", "EXTRACT(DAY FROM x)"},
        OtherDialectCase{"#WEEKDAY(d)", "MONETDB", ""},
        OtherDialectCase{"#WEEK(d)", "VERTICA", ""},
        OtherDialectCase{"#SQRT(n)", "INTRBASE", "power(n,0.5)"},
        OtherDialectCase{"#DATE()", "FIREBIRD3", "CAST(SWITCHOFFSET( SYSUTCDATETIME(), -180 ) AS DATE)"}),
    test::NameBy(&OtherDialectCase::macro));

struct ErrorCase {
  const char* macro;
  const char* dialect;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.macro; }

class FunctionMacroErrors : public ::testing::TestWithParam<ErrorCase> {};

// The exact message is compared, so the macro's name in it counts too. An exception of another
// type is not caught here and fails the test.
TEST_P(FunctionMacroErrors, RaiseScriptErrors) {
  try {
    Expand(GetParam().macro, GetParam().dialect);
    FAIL() << "no error for " << GetParam().macro;
  } catch (const EqelScriptError& e) {
    EXPECT_EQ(e.Message(), GetParam().message);
  }
}

// Shared by both spellings: #SUBSTR reports its missing argument under the name #SUBSTRING as
// well.
constexpr const char* kSubstringError = "Syntax error in #SUBSTRING statement. Incomplete parameters";

// A blank argument counts as missing: "#MOD(a,)" and "#ROUND(, 2)" raise the same mismatch as a
// call with too few arguments. Otherwise the gap would go into the SQL text and fail later, in the
// database.
INSTANTIATE_TEST_SUITE_P(
    Messages, FunctionMacroErrors,
    ::testing::Values(
        ErrorCase{"#DATEDIFF('day', a, b)", "VERTICA", "Macro not implemented in this database"},
        ErrorCase{"#DATEDIFF('day', a, b)", "MONETDB", "Macro not implemented in this database"},
        ErrorCase{"#SUBSTRING(s, 1)", "FIREBIRD", kSubstringError},
        ErrorCase{"#SUBSTRING(s, 1)", "INTRBASE", kSubstringError},
        ErrorCase{"#SUBSTRING(s, 1)", "MSSQL", kSubstringError},
        ErrorCase{"#SUBSTR(s, 1)", "ORACLE", kSubstringError},
        ErrorCase{"#SUBSTRING(s, 1)", "ODBC", kSubstringError},
        ErrorCase{"#MOD(a,)", "FIREBIRD", "Error in macro #MOD: parameter count mismatch"},
        ErrorCase{"#MOD(a)", "MSSQL", "Error in macro #MOD: parameter count mismatch"},
        ErrorCase{"#LPAD(s, 10)", "ORACLE", "Error in macro #LPAD: parameter count mismatch"},
        ErrorCase{"#IIF_S(s, 'a')", "FIREBIRD", "Error in macro #IIF_S: parameter count mismatch"},
        ErrorCase{"#DATEADD(day, 1)", "MSSQL", "Error in macro #DATEADD: parameter count mismatch"},
        ErrorCase{"#ROUND(, 2)", "ORACLE", "Error in macro #ROUND: parameter count mismatch"}),
    test::NameBy(&ErrorCase::macro));

// In parameter mode the dialect and the clock play no part: the time is bound as a value later, so
// the text is the same for each dialect in the list.
TEST(FunctionMacros, AfterCallNowAndDateAreParameterReferences) {
  for (const char* dialect : kFunctionMacroDialects) {
    EXPECT_EQ(Expand("#NOW()", dialect, true), ":SYS.NOW");
    EXPECT_EQ(Expand("#DATE()", dialect, true), ":SYS.DATE");
  }
}

TEST(FunctionMacros, ArgumentsAreExpandedButRawOnesAreNot) {
  // The marks show what went through the expander. The unit 'day' comes out unmarked and without
  // its quotes, because it is a word of the SQL function and not an expression. Arguments are
  // trimmed first, so " 2" arrives as "<2>".
  auto mark = [](const std::string& text) { return "<" + text + ">"; };
  EXPECT_EQ(Expand("#ROUND(x, 2)", "ORACLE", false, mark), "round(<x>,<2>)");
  EXPECT_EQ(Expand("#DATEADD('day', 1, d)", "ORACLE", false, mark), "DateAdd(day,<1>,<d>)");
  EXPECT_EQ(Expand("#DAY(d.created)", "MSSQL", false, mark), "Day(<d.created>)");
  // Parentheses nest inside one argument; a quoted string keeps its quotes and commas.
  EXPECT_EQ(Expand("#NULL_TO_N(f(a, b), 'x,y')", "FIREBIRD", false, mark),
            "coalesce(<f(a, b)>,<'x,y'>)");
}

// The colon belongs to the name that follows it. Cutting there would leave a bare colon in the SQL
// or upset the argument count.
TEST(FunctionMacros, ParameterReferencesAreOneArgument) {
  EXPECT_EQ(Expand("#ROUND(:total, 2)", "ORACLE"), "round(:total,2)");
  EXPECT_EQ(Expand("#MAX_NUM(:a, :b)", "FIREBIRD"), "iif(:a>:b , :a , :b )");
  EXPECT_EQ(Expand("#DAY(:x)", "FIREBIRD"), "EXTRACT(DAY FROM :x)");
}

TEST(FunctionMacros, TheClockIsReadForEveryOccurrence) {
  // A daylight change between two statements shows in the next one.
  int32_t reads = 0;
  TFunctionMacroContext context;
  context.dialect = "MSSQL";
  context.clock = [&reads] {
    TMacroClock clock;
    // The first read gives 60 and later ones 120, so a clock value kept from the first expansion
    // would repeat 60 in the second text.
    clock.utc_offset_minutes = reads++ == 0 ? 60 : 120;
    return clock;
  };
  EXPECT_EQ(ExpandSqlFunctionMacro(kMacroNow, "", context),
            "CAST(SWITCHOFFSET( SYSUTCDATETIME(), 60 ) AS DATETIME)");
  EXPECT_EQ(ExpandSqlFunctionMacro(kMacroNow, "", context),
            "CAST(SWITCHOFFSET( SYSUTCDATETIME(), 120 ) AS DATETIME)");
}

// The two keywords take no brackets, hence the empty argument. For FIREBIRD they become the quoted
// letters T and F and not a boolean literal.
TEST(FunctionMacros, TrueAndFalseKeywordsAreTexts) {
  TFunctionMacroContext context;
  context.dialect = "FIREBIRD";
  EXPECT_EQ(ScriptKeyword(kMacroTrue), "TRUE");
  EXPECT_EQ(ScriptKeyword(kMacroFalse), "FALSE");
  EXPECT_EQ(ExpandSqlFunctionMacro(kMacroTrue, "", context), "'T'");
  EXPECT_EQ(ExpandSqlFunctionMacro(kMacroFalse, "", context), "'F'");
}

// The constants are numbers of their own beside the keyword table. If the two drift apart, a macro
// is expanded as its neighbour without any error, so names from several places in the table are
// checked.
TEST(FunctionMacros, KindNamesMatchTheKeywordTable) {
  EXPECT_EQ(ScriptKeyword(kMacroDateAdd), "#DATEADD");
  EXPECT_EQ(ScriptKeyword(kMacroOrd), "#ORD");
  EXPECT_EQ(ScriptKeyword(kMacroChr), "#CHR");
  EXPECT_EQ(ScriptKeyword(kMacroCompare), "#COMPARE");
  EXPECT_EQ(ScriptKeyword(kMacroUnlock), "#UNLOCK");
  // Being in the keyword table is not enough: these two are keywords that the function expander
  // must leave to other code.
  EXPECT_FALSE(IsSqlFunctionMacro(kMacroReplace));
  EXPECT_FALSE(IsSqlFunctionMacro(kMacroView));
}

}  // namespace
}  // namespace qel
