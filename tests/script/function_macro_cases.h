// The SQL function macros' expected text in each dialect, shared by the text tests and
// by the suite that runs every Firebird output on a real database. Arguments name the
// columns of that suite's table: d and d2 timestamps, n a double, i an integer, s and c
// texts.
#pragma once

#include <ostream>
#include <string>

namespace qel::test {

// Position is the only link between a dialect and its text: index 0 here goes with expected[0] in
// every row below, up to index 4 for ODBC. Moving a name without moving its column pairs each
// dialect with another's text, and the compiler accepts it. The two Firebird entries are separate
// because some rows differ, such as strlen(s) against char_length(s) for #STR_LEN.
inline constexpr const char* kFunctionMacroDialects[] = {"FIREBIRD", "FIREBIRD21", "MSSQL",
                                                         "ORACLE", "ODBC"};

// One row of the table, made only of pointers to string literals, so copies are cheap and nothing
// has to be freed. The array has a fixed size: a sixth text in a row does not compile, but a row
// with too few texts does, and its last entries are then null.
struct FunctionMacroCase {
  // The call as a script writes it, with the leading # and both parentheses. SplitMacroText needs
  // that form, and the closing parenthesis has to be the last character.
  const char* macro;
  // In the order of kFunctionMacroDialects.
  const char* expected[5];
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of FunctionMacroCase. Without it a failing case would be shown as the raw bytes of its pointers
// instead of the macro's text.
inline void PrintTo(const FunctionMacroCase& c, std::ostream* os) { *os << c.macro; }

// The clock the cases are written for: three hours behind UTC, at 14:03:05.
inline constexpr int32_t kCaseUtcOffset = -180;

// Adjacent literals are joined at compile time, so type has to be a string literal: QEL_SO("DATE")
// becomes CAST(SWITCHOFFSET( SYSUTCDATETIME(), -180 ) AS DATE). The -180 is plain text here and
// does not follow kCaseUtcOffset, so the two have to be changed together.
#define QEL_SO(type) "CAST(SWITCHOFFSET( SYSUTCDATETIME(), -180 ) AS " type ")"
// Firebird counts YEARDAY from 0 and WEEKDAY from 0 for Sunday, so the sum places a day in weeks
// that begin on Sunday. For 17 February 2024 it is 47 + 1, since 1 January was a Monday. Divided
// by 7 with 0.5 added, that is 6.5 if the division drops the fraction and about 7.36 if it keeps
// it, and the cast rounds both to week 7.
#define QEL_WEEK(x)                                                                         \
  "CAST((EXTRACT(YEARDAY FROM " x ")+EXTRACT(WEEKDAY FROM CAST(\"1/1/\" || EXTRACT(YEAR FROM " x \
  ") AS DATE)))/7 + 0.5 AS INT)"
// Makes the difference null when either timestamp is null. The names d and d2 are fixed in the
// text, so only rows with those arguments can use it, and the uneven blanks are part of the
// expected text.
#define QEL_DIFF(result) "iif(((d2 is null) or (d is null )), null, " result ")"
// Firebird subtracts timestamps into days with a fraction, and the seven decimals keep the part of
// a day that the hour rows need: 1.5 days times 24 is 36 hours. A month is a block of thirty days
// here, so 45 days give floor(1.5), or 1. DateDiff in the MSSQL column counts calendar borders
// instead: 31 January to 1 February is one month there and zero by this formula.
#define QEL_DAYS "cast(cast(d2 as timestamp)-cast(d as timestamp) as numeric(15,7))"

// Blanks and letter case belong to the expected texts, as in "ORD( c)", so tidying a row changes
// what it asks for. The #TIME() row holds a fixed time and matches only under the clock described
// above. A null entry and an empty one are different values, and code that reads a row has to test
// for null before it builds a string from the pointer.
inline const FunctionMacroCase kFunctionMacroCases[] = {
    {"#NOW()", {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP", QEL_SO("DATETIME"), "CURRENT_TIMESTAMP",
                "CURRENT_TIMESTAMP"}},
    {"#DATE()", {"cast('TODAY' as timestamp)", "cast('TODAY' as timestamp)", QEL_SO("DATE"),
                 QEL_SO("DATE"), QEL_SO("DATE")}},
    {"#TIME()", {"cast('14:03:05' as time)", "cast('14:03:05' as time)",
                 "cast('14:03:05' as timestamp)", "cast('14:03:05' as date)",
                 "cast('14:03:05' as timestamp)"}},
    {"#DAY(d)", {"EXTRACT(DAY FROM d)", "EXTRACT(DAY FROM d)", "Day(d)", "EXTRACT(DAY FROM d)",
                 "EXTRACT(DAY FROM d)"}},
    {"#MONTH(d)", {"EXTRACT(MONTH FROM d)", "EXTRACT(MONTH FROM d)", "Month(d)",
                   "EXTRACT(MONTH FROM d)", "EXTRACT(MONTH FROM d)"}},
    {"#YEAR(d)", {"EXTRACT(YEAR FROM d)", "EXTRACT(YEAR FROM d)", "Year(d)",
                  "EXTRACT(YEAR FROM d)", "EXTRACT(YEAR FROM d)"}},
    {"#HOUR(d)", {"Extract(hour from d)", "Extract(hour from d)", "DatePart(hour, d)",
                  "Extract(hour from d)", "Extract(hour from d)"}},
    {"#MINUTE(d)", {"Extract(minute from d)", "Extract(minute from d)", "DatePart(minute, d)",
                    "Extract(minute from d)", "Extract(minute from d)"}},
    {"#SECOND(d)", {"Extract(second from d)", "Extract(second from d)", "DatePart(second, d)",
                    "Extract(second from d)", "Extract(second from d)"}},
    {"#EXTRACTDATE(d)", {"ExtractDate(d)", "ExtractDate(d)", "Convert( date, d )",
                         "ExtractDate(d)", "ExtractDate(d)"}},
    {"#FIRSTDAYMONTH(d)", {"FirstDayMonth(d)", "FirstDayMonth(d)",
                           "cast(dateadd(dd,(day(d)-1)*-1,(d)) as date)", "FirstDayMonth(d)",
                           "FirstDayMonth(d)"}},
    {"#LASTDAYMONTH(d)", {"LastDayMonth(d)", "LastDayMonth(d)", "eomonth(d)", "LastDayMonth(d)",
                          "LastDayMonth(d)"}},
    {"#WEEK(d)", {QEL_WEEK("d"), QEL_WEEK("d"), "DatePart(week,d)", "to_char(d,'WW')", ""}},
    {"#WEEKDAY(d)", {"EXTRACT(WEEKDAY FROM d)", "EXTRACT(WEEKDAY FROM d)", "DatePart(weekday,d)-1",
                     "to_char(d,'D')", ""}},
    {"#DATEADD('day', 1, d)", {"DateAdd(day,1,d)", "DateAdd(day,1,d)", "DateAdd(day,1,d)",
                               "DateAdd(day,1,d)", "DateAdd(day,1,d)"}},
    {"#DATEADD(month, -2, d)", {"DateAdd(month,-2,d)", "DateAdd(month,-2,d)",
                                "DateAdd(month,-2,d)", "DateAdd(month,-2,d)",
                                "DateAdd(month,-2,d)"}},
    {"#NULL_TO_Z(n)", {"coalesce(n,0)", "coalesce(n,0)", "coalesce(n,0)", "coalesce(n,0)",
                       "coalesce(n,0)"}},
    {"#NULL_TO_N(n, 5)", {"coalesce(n,5)", "coalesce(n,5)", "coalesce(n,5)", "coalesce(n,5)",
                          "coalesce(n,5)"}},
    {"#MAX_NUM(n, i)", {"iif(n>i , n , i )", "iif(n>i , n , i )", "iif(n>i , n , i )",
                        "iif(n>i , n , i )", "iif(n>i , n , i )"}},
    {"#MIN_NUM(n, i)", {"iif(n<i , n , i )", "iif(n<i , n , i )", "iif(n<i , n , i )",
                        "iif(n<i , n , i )", "iif(n<i , n , i )"}},
    {"#DIV(i, 3)", {"(case when 3<>0 then floor(i/3) else null end)",
                    "(case when 3<>0 then floor(i/3) else null end)",
                    "(case when 3<>0 then floor(i/3) else null end)",
                    "(case when 3<>0 then floor(i/3) else null end)",
                    "(case when 3<>0 then floor(i/3) else null end)"}},
    {"#MOD(i, 3)", {"mod(i,3)", "mod(i,3)", "mod(i,3)", "mod(i,3)", "mod(i,3)"}},
    {"#ROUND(n, 2)", {"round(n,2)", "round(n,2)", "round(coalesce(n,0),2)", "round(n,2)",
                      "round(n,2)"}},
    {"#TRUNC(n, 1)", {"trunc(n,1)", "trunc(n,1)", "round(n,1,1)", "trunc(n,1)", "trunc(n,1)"}},
    {"#TRUNC(n)", {"trunc(n,0)", "trunc(n,0)", "round(n,0,1)", "trunc(n,0)", "trunc(n,0)"}},
    {"#SQRT(n)", {"power(n,0.5)", "power(n,0.5)", "pow(n,0.5)", "power(n,0.5)", "pow(n,0.5)"}},
    {"#FLOOR(n)", {"floor(n)", "floor(n)", "floor(n)", "floor(n)", "floor(n)"}},
    {"#CEIL(n)", {"ceil(n)", "ceil(n)", "ceiling(n)", "ceil(n)", "ceil(n)"}},
    {"#ABS(n)", {"abs(n)", "abs(n)", "abs(n)", "abs(n)", "abs(n)"}},
    {"#SIGN(n)", {"sign(n)", "sign(n)", "sign(n)", "sign(n)", "sign(n)"}},
    {"#COMPARE(i, 7)", {"(i IS NOT DISTINCT FROM 7)", "(i IS NOT DISTINCT FROM 7)", "(i=7)",
                        "(i=7)", "(i=7)"}},
    {"#STRCAT()", {"||", "||", "+", "+", "+"}},
    {"#STRTRUE()", {"'T'", "'T'", "'T'", "'T'", "'T'"}},
    {"#STRFALSE()", {"'F'", "'F'", "'F'", "'F'", "'F'"}},
    {"#STR_LEN(s)", {"strlen(s)", "char_length(s)", "len(s)", "length(s)", "strlen(s)"}},
    {"#SUBSTRING(s, 2, 3)", {"SUBSTRING(s FROM 2 FOR 3)", "SUBSTRING(s FROM 2 FOR 3)",
                             "SUBSTRING(s,2,3)", "SUBSTR(s,2,3)", "SUBSTRING(s FROM 2 FOR 3)"}},
    {"#SUBSTR(s, 1, 2)", {"SUBSTRING(s FROM 1 FOR 2)", "SUBSTRING(s FROM 1 FOR 2)",
                          "SUBSTRING(s,1,2)", "SUBSTR(s,1,2)", "SUBSTRING(s FROM 1 FOR 2)"}},
    {"#LPAD(s, 10, 'x')", {"padleft(s,10,'x')", "padleft(s,10,'x')",
                           "replicate('x',10 - DATALENGTH( s))||s", "LPAD(s,10,'x')",
                           "LPAD(s,10,'x')"}},
    {"#RPAD(s, 10, 'x')", {"padright(s,10,'x')", "RPAD(s,10,'x')", "RPAD(s,10,'x')",
                           "RPAD(s,10,'x')", "RPAD(s,10,'x')"}},
    {"#STRPOS('b', s)", {"strpos('b',s)", "strpos('b',s)", "charindex('b',s)",
                         "charindex('b',s)", "charindex('b',s)"}},
    {"#STRREPLACE(s, 'a', 'o')", {"strreplace(s, 'a', 'o')", "strreplace(s, 'a', 'o')",
                                  "replace(s, 'a', 'o')", "strreplace(s, 'a', 'o')",
                                  "strreplace(s, 'a', 'o')"}},
    {"#ORD(c)", {"ORD( c)", "ORD( c)", "ASCII( c)", "ORD( c)", "ORD( c)"}},
    {"#CHR(65)", {"chr(65)", "chr(65)", "char(65)", "chr(65)", "chr(65)"}},
    {"#NULL_TO_S(s, '')", {"coalesce(s,cast('' as varchar(254)))",
                           "coalesce(s,cast('' as varchar(254)))",
                           "coalesce(cast(s as varchar),cast('' as varchar(254)))",
                           "coalesce(s,cast('' as varchar(254)))",
                           "coalesce(s,cast('' as varchar(254)))"}},
    {"#NULL_TO_S(s, 'z')", {"coalesce(s,'z')", "coalesce(s,'z')",
                            "coalesce(cast(s as varchar),'z')", "coalesce(s,'z')",
                            "coalesce(s,'z')"}},
    {"#IIF_D(d, d, d2)", {"cast(case when d is not null then d else d2 end as timestamp)",
                          "cast(case when d is not null then d else d2 end as timestamp)",
                          "cast(iif(d is not null, d , d2 ) as datetime)",
                          "cast(case when d is not null then d else d2 end as timestamp)",
                          "cast(case when d is not null then d else d2 end as timestamp)"}},
    {"#IIF_N(n, 1, 2)", {"cast(iif(n<>0 and n is not null , 1 , 2 ) as DOUBLE PRECISION)",
                         "cast(iif(n<>0 and n is not null , 1 , 2 ) as DOUBLE PRECISION)",
                         "cast(iif(n<>0 and n is not null , 1 , 2 ) as DOUBLE PRECISION)",
                         "cast(iif(n<>0 and n is not null , 1 , 2 ) as DOUBLE PRECISION)",
                         "cast(iif(n<>0 and n is not null , 1 , 2 ) as DOUBLE PRECISION)"}},
    {"#IIF_S(s, 'a', 'b')", {"case when strlen(s)=0 then 'b' else 'a' end",
                             "case when char_length(s)=0 then 'b' else 'a' end",
                             "iif ((len(s)=0 ) or ( s is null ) , 'b' , 'a' )",
                             "case when length(s)=0 then 'b' else 'a' end",
                             "case when strlen(s)=0 then 'b' else 'a' end"}},
    {"#IF(i > 1, 'a', 'b')", {"iif( i > 1 , 'a' , 'b')", "iif( i > 1 , 'a' , 'b')",
                              "iif( i > 1 , 'a' , 'b')", "iif( i > 1 , 'a' , 'b')",
                              "iif( i > 1 , 'a' , 'b')"}},
    {"#DATEDIFF('day', d, d2)", {QEL_DIFF("floor(" QEL_DAYS ")"), QEL_DIFF("floor(" QEL_DAYS ")"),
                                 "DateDiff(day,d,d2)", QEL_DIFF("floor(" QEL_DAYS ")"), nullptr}},
    {"#DATEDIFF(month, d, d2)", {QEL_DIFF("floor(" QEL_DAYS "/30)"),
                                 QEL_DIFF("floor(" QEL_DAYS "/30)"), "DateDiff(month,d,d2)",
                                 QEL_DIFF("floor(" QEL_DAYS "/30)"), nullptr}},
    {"#DATEDIFF('hour', d, d2)", {QEL_DIFF("floor(" QEL_DAYS "*24)"),
                                  QEL_DIFF("floor(" QEL_DAYS "*24)"), "DateDiff(hour,d,d2)",
                                  QEL_DIFF("floor(" QEL_DAYS "*24)"), nullptr}},
    {"#DATEDIFF('week', d, d2)", {QEL_DIFF("cast(d2 as timestamp)-cast(d as timestamp)"),
                                  QEL_DIFF("cast(d2 as timestamp)-cast(d as timestamp)"),
                                  "DateDiff(week,d,d2)",
                                  QEL_DIFF("cast(d2 as timestamp)-cast(d as timestamp)"),
                                  nullptr}},
};

#undef QEL_SO
#undef QEL_WEEK
#undef QEL_DIFF
#undef QEL_DAYS

// "#NAME(argument)" cut into its keyword and the text between its parentheses.
struct MacroText {
  // Keeps the leading #, so "#DATEADD('day', 1, d)" gives "#DATEADD".
  std::string keyword;
  // One raw text, not split at its commas: "'day', 1, d" for the same call, quotes and blanks
  // included. It is empty for a call such as "#NOW()".
  std::string argument;
};
// Expects exactly one call, with an opening parenthesis somewhere and the closing one at the very
// end. Neither is checked, so the caller has to pass texts shaped like the macro field above.
inline MacroText SplitMacroText(const std::string& text) {
  // The first parenthesis ends the keyword, so further ones inside the argument stay part of the
  // argument.
  const size_t open = text.find('(');
  // The 2 taken from the length stands for the opening parenthesis and the last character.
  // "#MOD(i, 3)" has 10 characters with the parenthesis at 4, so the argument is the 10 - 4 - 2 =
  // 4 characters from position 5, "i, 3". For "#NOW()" the length comes to 0.
  return {text.substr(0, open), text.substr(open + 1, text.size() - open - 2)};
}

}  // namespace qel::test
